#pragma once
// The direct TUN switch: the client's own TUN record, switched on only after making sure the
// user can grant administrator rights (already privileged, or the system's prompt approved).
// The TUN device and its routes are made by the proxy core itself.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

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
// The text of a refused prompt, which carries its own code: the command that asked wraps it
// (E3003) and the page still sees why.
inline constexpr std::string_view elevation_refused_text = "E2001: Permission denied";

// Runs a command that only echoes a word behind the elevation prompt. E2001 carrying
// elevation_refused_text when refused or when it fails; E2001 "Failed to request elevation: ..."
// when the prompt cannot be shown.
Result<void> request_elevation(const AdminTools& tools = admin_tools());

// Both block (the prompt without a time limit): run them on the blocking pool.
Result<void> enable_tun_mode(const AdminTools& tools = admin_tools());
std::chrono::nanoseconds disable_tun_mode();

}  // namespace pelio
