#pragma once
// The whole connection switched off at once, for sign-out and for a sign-in that finds a core
// of an earlier session: the system proxy (and its guard), the status stream, the core in either
// mode (the helper service's core takes the TUN device with it) and the node choices made in it.
// Every step runs whatever the one before it did; what could not be switched off is reported.

#include <chrono>
#include <string>
#include <vector>

namespace pelio {

struct DisconnectOptions {
  // How long the core's old controller may take to answer the check that it is gone.
  std::chrono::milliseconds gone_check{1'000};
};

struct DisconnectOutcome {
  bool system_proxy_left_on = false;
  bool tun_left_on = false;        // the helper service did not confirm its core stopped
  bool core_left_running = false;  // the core's controller still answers after the stop
  bool anything_left_on() const { return system_proxy_left_on || tun_left_on || core_left_running; }
  // "system_proxy", "tun", "core", in this order: the names the pages word.
  std::vector<std::string> left_on() const;
};

// Never fails; blocks while the helper service confirms its stop.
DisconnectOutcome disconnect_everything(const DisconnectOptions& options = {});

}  // namespace pelio
