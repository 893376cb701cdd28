// Platform and system information for the pages, and start at log-on.

#include <nlohmann/json.hpp>

#include "lib/command.h"
#include "system/autostart.h"
#include "system/platform_info.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::commands::system";

CommandResult get_platform_info(const CommandCall&) { return Json(platform_info_json()); }

CommandResult get_system_info(const CommandCall&) { return Json(system_info_json(collect_system_info())); }

CommandResult set_auto_launch(const CommandCall& call) {
  const bool enabled = call.args.at("enabled").get<bool>();
  log_info(log_target, std::string("Setting auto launch: ") + (enabled ? "true" : "false"));
  const auto set = Runtime::instance().run_blocking([enabled] { return set_autostart(enabled, true); });
  if (!set) return reject(AppError::message(set.error().message_text()));
  log_info(log_target, std::string("Auto launch set to: ") + (enabled ? "true" : "false"));
  return Json(nullptr);
}

// The entry is the only record; when it cannot be looked at the answer is the flag the client
// started with (off).
CommandResult get_auto_launch(const CommandCall&) {
  const auto present = Runtime::instance().run_blocking([] { return get_autostart(); });
  return Json(present.value_or(false));
}

constexpr ArgSpec enabled_arg[] = {{"enabled", ArgType::Bool}};

constexpr CommandEntry entries[] = {
    {"get_platform_info", get_platform_info},
    {"get_system_info", get_system_info},
    {"set_auto_launch", set_auto_launch, enabled_arg},
    {"get_auto_launch", get_auto_launch},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(system_platform){pelio::entries};
