#pragma once
// What a core started from a configuration file answers on, and the file readied for that start.
//
// The core is always reached on 127.0.0.1 at the file's controller port. Every start draws a
// fresh controller secret and writes it into the file before the core reads it, so no secret
// that an earlier file (or an earlier start) held opens the running core, and no core this
// client starts serves its controller to anybody who asks, nor beyond this computer.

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
// one; its controller is put on 127.0.0.1 at its own port (9090 where it names none or no port);
// the controller, `mixed-port` and `port` are moved off ports another program holds now, each to
// the next free port above it, as when the configuration is written (a moved `mixed-port` is
// recorded for the page). The file is read only up to the size limit of configuration files and
// then replaced whole, atomically and owner-only (a link in its place is replaced, never written
// through), so that its top level holds exactly one of each of those keys and nothing that would
// bring in another (config/mihomo/readied_config.h): a file this process wrote gets those lines
// written anew, any other is parsed whole first.
//
// Nothing is written and no core may be started with a file that is not one of this account's own
// regular files, is larger than the limit, is not YAML, or holds no mapping (E3003: "The core is
// not started with PATH: WHY"). The error also names a busy port with no free one above it, or says
// why the readied file could not be written.
Result<ControllerEndpoint> prepare_config_for_start(const std::filesystem::path& config);

}  // namespace pelio
