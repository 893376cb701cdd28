#pragma once
// The direct TUN switch: the client's own TUN record, switched on only after making sure the
// user can grant administrator rights (already privileged, or the system's prompt approved).
// The TUN device and its routes are made by the proxy core itself.

#include <chrono>
#include <functional>
#include <memory>

#include "utils/app_error.h"

namespace pelio {

namespace platform {
class Elevation;
}

struct AdminTools {
  std::function<bool()> is_admin;                  // root or CAP_NET_ADMIN on Linux
  std::shared_ptr<platform::Elevation> elevation;  // the prompt
};

// The process-wide tools (the system's, made on first use), and their replacement for tests.
AdminTools admin_tools();
void set_admin_tools(AdminTools tools);

bool is_running_as_admin(const AdminTools& tools = admin_tools());
// Runs a command that only echoes a word behind the elevation prompt. E2001 "Permission
// denied" when refused or when it fails; "Failed to request elevation: ..." when the prompt
// cannot be shown.
Result<void> request_elevation(const AdminTools& tools = admin_tools());

// Both block (the prompt without a time limit): run them on the blocking pool.
Result<void> enable_tun_mode(const AdminTools& tools = admin_tools());
std::chrono::nanoseconds disable_tun_mode();

}  // namespace pelio
