#include "system/disconnect.h"

#include "core/manager.h"
#include "events/status_emitter.h"
#include "service/core_service.h"
#include "system/proxy_control.h"
#include "system/tun_manager.h"
#include "system/tun_switch.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::system::disconnect";

}  // namespace

std::vector<std::string> DisconnectOutcome::left_on() const {
  std::vector<std::string> names;
  if (system_proxy_left_on) names.emplace_back("system_proxy");
  if (tun_left_on) names.emplace_back("tun");
  if (core_left_running) names.emplace_back("core");
  return names;
}

DisconnectOutcome disconnect_everything(const DisconnectOptions& options) {
  DisconnectOutcome outcome;
  log_info(log_target, "Disconnecting: system proxy, status stream and core");

  // The proxy first: traffic must not be sent to a port that is about to close.
  if (auto disabled = release_system_proxy(); !disabled) {
    log_warn(log_target, "Failed to switch the system proxy off: " + disabled.error().message_text());
    outcome.system_proxy_left_on = true;
  }

  // The stream stops before the core, so it never sees the stop as a crash to recover from.
  stop_status_stream_with_core();

  CoreManager& manager = core_manager();
  // The address asked afterwards is the one of the core being stopped, whichever mode it ran in.
  const CoreApi api = manager.get_api();
  const bool was_running = manager.mode() != CoreMode::NotRunning;
  if (manager.mode() == CoreMode::Service) {
    if (auto stopped = stop_via_service(manager, tun_switch_options().service); stopped) {
      TunManager::instance().set_enabled(false);
    } else {
      log_warn(log_target, stopped.error().message_text());
      outcome.tun_left_on = true;
    }
  }
  // A sidecar, or a service core whose stop failed: the manager's own stop (STOP once more in
  // service mode) leaves the mode NotRunning either way.
  (void)manager.stop();
  manager.forget_selections();
  if (was_running && api.health_check(options.gone_check)) {
    log_warn(log_target, "The core still answers after the stop");
    outcome.core_left_running = true;
  }
  if (outcome.anything_left_on()) {
    std::string names;
    for (const auto& name : outcome.left_on()) names += (names.empty() ? "" : ", ") + name;
    log_warn(log_target, "Disconnected with something left on: " + names);
  } else {
    log_info(log_target, "Disconnected");
  }
  return outcome;
}

}  // namespace pelio
