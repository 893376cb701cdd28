/*
 * Runs the desktop client by passing the arguments straight to desktop::run_app.
 */
#include "app/desktop.h"

#include "shell/desktop/desktop_app.h"

namespace pelio {

int run_desktop(int argc, char** argv) { return desktop::run_app(argc, argv); }

}  // namespace pelio
