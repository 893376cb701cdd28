// The client program. `pelio --serve [--port N]` runs the back end headless and serves the web
// UI and the command bridge on 127.0.0.1 for a browser.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/serve.h"

namespace {

void usage() {
  std::fprintf(stderr, "usage: pelio [--serve [--port N]]\n");
}

}  // namespace

int main(int argc, char** argv) {
  pelio::ServeOptions options;
  bool serve = false;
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
    } else {
      std::fprintf(stderr, "pelio: unknown argument: %s\n", argv[i]);
      usage();
      return 2;
    }
  }
  // The desktop window is not part of this build yet: both forms run the loopback bridge.
  (void)serve;
  return pelio::run_serve(options);
}
