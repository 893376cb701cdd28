#pragma once
// What a core started from a configuration file answers on, and the file readied for that start.
//
// The core is always reached on 127.0.0.1 at the file's controller port. Every start draws a
// fresh controller secret and writes it into the file before the core reads it, so no secret
// that an earlier file (or an earlier start) held opens the running core, and no core this
// client starts serves its controller to anybody who asks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "utils/app_error.h"

namespace pelio {

struct ControllerEndpoint {
  std::uint16_t port = 9090;
  std::string base_url;  // "http://127.0.0.1:" + port
  std::optional<std::string> secret;
  // The port the file's proxy listens on (its `mixed-port`, else its `port`); none when it sets
  // neither.
  std::optional<std::uint16_t> proxy_port;
};

// Readies `config` for a start of the core. The file's controller secret is replaced by a fresh
// one, and its controller, `mixed-port` and `port` are moved off ports another program holds
// now, each to the next free port above it, as when the configuration is written (a moved
// `mixed-port` is recorded for the page). The file is then replaced whole, atomically and
// owner-only (a link in its place is replaced, never written through).
//
// A file that cannot be read as one of this account's own or parsed as a mapping is left alone
// and gives no secret: the core refuses it at its start. The error (E3003) names a busy port with
// no free one above it, or says why the readied file could not be written.
Result<ControllerEndpoint> prepare_config_for_start(const std::filesystem::path& config);

}  // namespace pelio
