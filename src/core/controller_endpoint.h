#pragma once
// Which controller address and secret a core started from a configuration file answers on.
//
// The core is always reached on 127.0.0.1 at the file's controller port, with the file's secret.
// A file without a secret gets one written into it before the core starts, so no core this
// client starts ever serves its controller to anybody who asks.

#include <filesystem>
#include <optional>
#include <string>

#include "utils/app_error.h"

namespace pelio {

struct ControllerEndpoint {
  std::uint16_t port = 9090;
  std::string base_url;  // "http://127.0.0.1:" + port
  std::optional<std::string> secret;
};

// Reads the port (9090 when it cannot be read) and the secret of `config`. When the file sets no
// secret, a fresh one is added to it (atomically, owner-only). A file that cannot be read or
// parsed as a mapping is left alone and gives no secret: the core refuses it at its start.
ControllerEndpoint controller_endpoint_for(const std::filesystem::path& config);

}  // namespace pelio
