#pragma once
// The system proxy as the client sees it: point it at an address with a bypass list, switch it
// off, read it back. The operations run the desktop's (blocking) proxy facility on the blocking
// pool; every failure is E3003 with the texts below.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/app_error.h"

namespace pelio {

namespace platform {
class SystemProxy;
}

struct SystemProxyState {
  bool enabled = false;
  std::optional<std::string> http_proxy;   // "host:port"
  std::optional<std::string> https_proxy;  // same form; the client always sets both alike
  std::vector<std::string> bypass;         // addresses that go direct, in order

  bool operator==(const SystemProxyState&) const = default;
};

// Applies `state`: "No proxy address specified", "Invalid proxy address: <address>",
// "Failed to set system proxy: <facility error>".
Result<void> set_system_proxy(const SystemProxyState& state);
// Switches the proxy off ("Failed to clear system proxy: ..."). A running ProxyGuard is left
// alone and would put the proxy back: whoever wants it to stay off stops the guard first.
Result<void> clear_system_proxy();
// The current setting ("Failed to get system proxy: ...").
Result<SystemProxyState> read_system_proxy();

namespace os_proxy {
// The bypass list the client always sets: localhost, 127.*, 192.168.*, 10.*, 172.16.* to
// 172.31.*, <local>; 21 entries, a fresh list. (The settings record keeps a list of its own, in
// another order, which the system proxy does not use.)
std::vector<std::string> default_bypass_list();
}  // namespace os_proxy

// The facility the operations use: the desktop's unless a test installed another.
std::shared_ptr<platform::SystemProxy> system_proxy_facility();
// Installs `facility` (nullptr: the desktop's again).
void set_system_proxy_facility(std::shared_ptr<platform::SystemProxy> facility);

}  // namespace pelio
