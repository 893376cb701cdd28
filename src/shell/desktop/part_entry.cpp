// The entry of the desktop part (built as its own file, see app/desktop.h). Everything else the
// window needs beyond the toolkit it takes from the program that loaded it, so both share one
// copy of the back end's state.
#include "app/desktop.h"

#include "shell/desktop/desktop_app.h"

extern "C" int pelio_desktop_main(int argc, char** argv) {
  return pelio::desktop::run_app(argc, argv);
}
