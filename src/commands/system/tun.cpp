// TUN commands: the switch that moves the core into the helper service and back, the direct
// switch of the client's TUN record (behind the administrator check and the elevation prompt)
// and whether the core runs in the helper service.

#include <nlohmann/json.hpp>

#include "core/manager.h"
#include "lib/command.h"
#include "system/tun_elevation.h"
#include "system/tun_switch.h"
#include "utils/log.h"
#include "utils/runtime.h"
#include "utils/time_text.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::commands::tun";

CommandResult enable_tun(const CommandCall&) {
  log_info(log_target, "Enabling TUN mode...");
  // The prompt waits for the user without a time limit: keep it off the command workers.
  const auto enabled = Runtime::instance().run_blocking([] { return enable_tun_mode(); });
  if (!enabled) return reject(AppError::message(enabled.error().message_text()));
  log_info(log_target, "TUN mode enabled");
  return Json(nullptr);
}

CommandResult disable_tun(const CommandCall&) {
  log_info(log_target, "Disabling TUN mode...");
  const std::chrono::nanoseconds elapsed = disable_tun_mode();
  log_info(log_target, "TUN mode disabled in " + duration_text(elapsed));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  Json out;
  out["secs"] = secs.count();
  out["nanos"] = (elapsed - secs).count();
  return out;
}

CommandResult toggle_tun(const CommandCall& call) {
  const bool enable = call.args.at("enable").get<bool>();
  auto toggled = toggle_tun_mode(enable);
  if (!toggled) return reject(toggled.error());
  return Json(*toggled);
}

constexpr ArgSpec toggle_args[] = {{"enable", ArgType::Bool}};

CommandResult get_tun_status(const CommandCall&) { return Json(core_manager().mode() == CoreMode::Service); }

constexpr CommandEntry entries[] = {
    {"enable_tun_mode", enable_tun},
    {"disable_tun_mode", disable_tun},
    {"toggle_tun_mode", toggle_tun, toggle_args},
    {"get_tun_status", get_tun_status},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(system_tun){pelio::entries};
