#pragma once
// One record of whether the system proxy and TUN are on, the core's ports and LAN access, for
// the web UI and the diagnostic archive. Every source that cannot be read gives its default.

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace pelio {

struct ProxyStatus {
  bool system_proxy_enabled = false;
  bool tun_enabled = false;
  std::uint16_t mixed_port = 7890;
  std::uint16_t http_port = 7890;   // the mixed port again: the core's own "port" is not reported
  std::uint16_t socks_port = 7890;  // likewise
  bool allow_lan = false;
  // The port the core was meant to take, while another program holds it and the core runs on
  // `mixed_port` instead.
  std::optional<std::uint16_t> mixed_port_in_use;
};

// Never fails and logs nothing.
ProxyStatus collect_proxy_status();

// {"systemProxyEnabled","tunEnabled","mixedPort","httpPort","socksPort","allowLan"} in this order,
// then "mixedPortInUse" while the core runs off a port another program holds.
nlohmann::ordered_json to_json(const ProxyStatus& status);

}  // namespace pelio
