#include "system/proxy_status.h"

#include <nlohmann/json.hpp>

#include "config/mihomo/ports.h"
#include "core/manager.h"
#include "system/proxy_control.h"
#include "system/system_proxy.h"
#include "system/tun_manager.h"

namespace pelio {

ProxyStatus collect_proxy_status() {
  ProxyStatus status;
  status.tun_enabled = TunManager::instance().enabled();
  std::uint16_t port = default_proxy_port;
  if (auto configs = core_manager().get_api().get_configs()) {
    port = configs->mixed_port.value_or(default_proxy_port);
    status.allow_lan = configs->allow_lan.value_or(false);
  }
  // The port the system proxy uses, from the configuration the own core was started with.
  if (auto own = core_manager().own_proxy_port()) port = *own;
  status.mixed_port = status.http_port = status.socks_port = port;
  // Said only while it is true: the proxy listens on the port a move gave it, and another
  // program still holds the one it was meant to take.
  if (const auto move = last_mixed_port_move();
      move && move->used == port && move->wanted != port && !is_port_available(move->wanted)) {
    status.mixed_port_in_use = move->wanted;
  }
  if (auto state = read_system_proxy()) status.system_proxy_enabled = state->enabled;
  return status;
}

nlohmann::ordered_json to_json(const ProxyStatus& status) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["systemProxyEnabled"] = status.system_proxy_enabled;
  json["tunEnabled"] = status.tun_enabled;
  json["mixedPort"] = status.mixed_port;
  json["httpPort"] = status.http_port;
  json["socksPort"] = status.socks_port;
  json["allowLan"] = status.allow_lan;
  if (status.mixed_port_in_use) json["mixedPortInUse"] = *status.mixed_port_in_use;
  return json;
}

}  // namespace pelio
