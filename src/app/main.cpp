// The client program. `pelio` starts the desktop client (window, tray icon, one instance per
// data folder); `pelio --serve [--port N]` runs the back end headless and serves the web UI and
// the command bridge on 127.0.0.1 for a browser.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/desktop.h"
#include "app/serve.h"
#include "platform/open_files.h"
#include "platform/process_memory.h"
#include "shell/hooks.h"

namespace {

void usage() {
  std::fprintf(stderr, "usage: pelio [--minimized] | pelio --serve [--port N]\n");
}

}  // namespace

int main(int argc, char** argv) {
  pelio::platform::share_allocator_arenas();
  pelio::ServeOptions options;
  bool serve = false;
  const char* other = nullptr;  // the first argument the bridge does not know
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--serve") {
      serve = true;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "pelio: invalid port: %s\n", argv[i]);
        return 2;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else if (other == nullptr) {
      other = argv[i];
    }
  }
  pelio::install_diagnostic_sources();
  pelio::platform::raise_open_file_limit();
  if (serve) {
    if (other != nullptr) {
      std::fprintf(stderr, "pelio: unknown argument: %s\n", other);
      usage();
      return 2;
    }
    return pelio::run_serve(options);
  }
  // The desktop client reads one argument of its own, "--minimized" (the log-on entry's: start
  // hidden in the tray), and ignores the others; a second launch hands its command line to the
  // running instance.
  return pelio::run_desktop(argc, argv);
}
