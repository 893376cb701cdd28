#pragma once
// The logic behind the system-proxy commands: point the system proxy at the core's mixed port
// and guard it, switch it off, allow or forbid LAN clients, and the host's own addresses.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/app_error.h"

namespace pelio {

namespace yaml {
class Node;
}

inline constexpr std::uint16_t default_proxy_port = 7890;

// Sets the system proxy to 127.0.0.1 and the resolved port with the default bypass list and
// starts the ProxyGuard. The failure is the JSON text of an E3003 record (no guard started).
TextResult<void> apply_system_proxy();

// The core's mixed port: from the running core's controller, else from runtime.yaml, sub.yaml or
// mihomo/config.yaml in the data folder ("mixed-port", else "port"), else 7890. Never fails.
std::uint16_t resolve_proxy_port();

// A non-negative YAML integer below 65536, or a text that is a decimal port with an optional "+".
std::optional<std::uint16_t> read_port_value(const yaml::Node& value);

// Stops the ProxyGuard, then switches the proxy off; E3003 when clearing fails.
Result<void> disable_system_proxy();

// What a disconnect does with the system proxy (sign-out, a session the panel ended, a core the
// crash recovery left stopped): switched off only when it is the client's own, that is the guard
// keeps it or it points at 127.0.0.1 on the core's mixed port; a proxy of the user's own stays as
// it is. The guard is stopped either way. E3003 when clearing fails.
Result<void> release_system_proxy();

// PATCHes allow-lan into the running core (E3003 when that fails), then saves it as the proxy
// section's allow_lan (a failure to save is logged, not returned).
Result<void> toggle_allow_lan(bool enable);

// The host's IPv4 addresses but loopback and link-local, in adapter order; else the address of
// the default route; else nothing. Never fails.
std::vector<std::string> get_local_ip();

}  // namespace pelio
