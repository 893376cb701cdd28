#pragma once
#include <cstdint>

namespace pelio {

struct ServeOptions {
  std::uint16_t port = 0;
};

// Runs the headless back end with the loopback bridge until SIGINT, SIGTERM or SIGHUP.
int run_serve(const ServeOptions& options);

}  // namespace pelio
