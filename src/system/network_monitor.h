#pragma once
// The network monitor: watches the network adapters while the client runs and, after a change
// (another number of usable adapters, or another name or address of the first usable adapter
// with IPv4), gives the network two seconds and then repairs what the change tends to break:
// a core that still answers has its live connections closed so they open again on the new
// network; a core the user had running that no longer answers is restarted (through the helper
// service when the service ran it, TUN), and the system proxy is pointed at it again when the
// client was guarding it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace pelio {

class AppHandle;

struct NetworkMonitorState {
  std::optional<std::string> last_gateway;
  std::size_t last_interface_count = 0;
};

// Adapters whose name begins with "lo", "tun" or "utun" (case-sensitive) are not considered.
bool is_considered_adapter(const std::string& name);

// Considered adapters with at least one unicast address; 0 when the list cannot be had.
std::size_t count_active_interfaces();

// "<name>:<first IPv4 address>" of the first considered adapter that has an IPv4 address.
std::optional<std::string> current_gateway();

// Stops a running monitor loop, takes the first snapshot and starts the loop. Where the system
// reports adapter changes (rtnetlink, the IP helper's notifications) the loop looks at the
// adapters only after a report: 5 s after it, or after the first 3 s when it came earlier, so a
// burst of reports is compared once; an idle machine costs no wake-up. Otherwise it looks every
// 5 s after the previous check (and its repair) ended, the first time 3 s plus 5 s after the
// start. The loop sends its one event through `app`.
void start_network_monitor(std::shared_ptr<AppHandle> app);

// The gateway as the change line writes it: None, or Some("...") with quotes, backslashes and
// control characters escaped.
std::string gateway_debug_text(const std::optional<std::string>& gateway);

}  // namespace pelio
