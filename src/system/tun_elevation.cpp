/*
 * Switches the client's TUN record once the user's rights are settled; no device or route is
 * touched here. Enabling checks for existing privileges first and otherwise goes through the
 * elevation prompt; any failure there returns before the record changes. Disabling asks for no
 * rights, reports no error and returns the time it took. The process-wide tools sit behind a mutex
 * and are handed out as copies, so replacing them does not alter a call already holding its own.
 */
#include "system/tun_elevation.h"

#include <mutex>

#include "platform/elevation.h"
#include "platform/privileges.h"
#include "system/tun_manager.h"
#include "utils/log.h"
#include "utils/time_text.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::system::tun";

std::mutex tools_lock;
std::optional<AdminTools> installed_tools;

}  // namespace

AdminTools admin_tools() {
  std::lock_guard lock(tools_lock);
  if (!installed_tools) {
    installed_tools = AdminTools{platform::can_administer_network, std::shared_ptr(platform::make_system_elevation())};
  }
  return *installed_tools;
}

void set_admin_tools(AdminTools tools) {
  std::lock_guard lock(tools_lock);
  installed_tools = std::move(tools);
}

// An empty `is_admin` counts as not privileged, so enabling then goes to the prompt.
bool is_running_as_admin(const AdminTools& tools) { return tools.is_admin && tools.is_admin(); }

Result<void> request_elevation(const AdminTools& tools) {
  if (!tools.elevation) return std::unexpected(AppError::permission_text("Failed to request elevation: no elevation available"));
  const auto run = tools.elevation->run_elevated(platform::echo_request());
  switch (run.outcome) {
    case platform::ElevatedRunResult::Outcome::Exited:
      // A non-zero exit code falls through on purpose: it gets the same answer as a refusal.
      if (run.exit_code == 0) return {};
      [[fallthrough]];
    case platform::ElevatedRunResult::Outcome::Refused:
      return std::unexpected(AppError::permission_text(std::string(elevation_refused_text)));
    case platform::ElevatedRunResult::Outcome::Unavailable:
    case platform::ElevatedRunResult::Outcome::NotStarted:
      break;
  }
  // Nobody was asked: the system's reason when it gave one.
  return std::unexpected(AppError::permission_text(
      "Failed to request elevation: " + (run.reason.empty() ? std::string("the elevation prompt could not be started") : run.reason)));
}

Result<void> enable_tun_mode(const AdminTools& tools) {
  log_info(log_target, "Enabling TUN mode...");
  if (!is_running_as_admin(tools)) {
    log_info(log_target, "Requesting elevation on " + std::string(platform::system_name()) + " via " +
                             std::string(platform::elevation_tool_name()));
    // Only the kind of error changes here; the text stays, so the reason for the refusal survives.
    // Nothing remembers an approval: each enable without privileges makes a new request.
    if (auto granted = request_elevation(tools); !granted) return std::unexpected(AppError::message(granted.error().message_text()));
  }
  log_info(log_target, "TUN device will be created by Mihomo core");
  log_info(log_target, "Routes will be configured by Mihomo core");
  TunManager::instance().set_enabled(true);
  log_info(log_target, "TUN mode enabled successfully");
  return {};
}

std::chrono::nanoseconds disable_tun_mode() {
  log_info(log_target, "Disabling TUN mode...");
  // The steady clock keeps a change of the system time out of the measurement.
  const auto start = std::chrono::steady_clock::now();
  log_info(log_target, "Routes will be removed by Mihomo core");
  log_info(log_target, "TUN device will be destroyed by Mihomo core");
  TunManager::instance().set_enabled(false);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Only a warning: the record is already off by now, and exactly 3 seconds does not trigger it.
  if (elapsed > std::chrono::seconds(3)) {
    log_warn(log_target, "TUN mode cleanup took longer than 3 seconds: " + duration_text(elapsed));
  }
  log_info(log_target, "TUN mode disabled in " + duration_text(elapsed));
  return elapsed;
}

}  // namespace pelio
