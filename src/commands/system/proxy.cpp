// The system-proxy commands: enable and disable the system proxy, LAN access to the core, the
// host's own addresses, and the proxy status report.

#include <nlohmann/json.hpp>

#include "lib/command.h"
#include "system/proxy_control.h"
#include "system/proxy_status.h"

namespace pelio {
namespace {

CommandResult enable_system_proxy(const CommandCall&) {
  // The error goes through reject_text here but through reject in the two commands below; the
  // choice follows the error type of the function called.
  if (auto applied = apply_system_proxy(); !applied) return reject_text(applied.error());
  return Json(nullptr);
}

CommandResult disable_system_proxy_command(const CommandCall&) {
  if (auto disabled = disable_system_proxy(); !disabled) return reject(disabled.error());
  return Json(nullptr);
}

CommandResult toggle_allow_lan_command(const CommandCall& call) {
  // get<bool>() does not convert: a number such as 1 throws instead of counting as true. That is
  // why the argument table declares "enable" as Bool.
  if (auto toggled = toggle_allow_lan(call.args.at("enable").get<bool>()); !toggled) return reject(toggled.error());
  return Json(nullptr);
}

// Neither this command nor get_proxy_status has a failure path; whatever the called function
// returns becomes the reply.
CommandResult get_local_ip_command(const CommandCall&) { return Json(get_local_ip()); }

CommandResult get_proxy_status(const CommandCall&) { return to_json(collect_proxy_status()); }

constexpr ArgSpec enable_arg[] = {{"enable", ArgType::Bool}};

// Handlers carry the suffix "_command" where the function they call has the registered name;
// without it the handler would hide that function.
constexpr CommandEntry entries[] = {
    {"enable_system_proxy", enable_system_proxy},
    {"disable_system_proxy", disable_system_proxy_command},
    {"toggle_allow_lan", toggle_allow_lan_command, enable_arg},
    {"get_local_ip", get_local_ip_command},
    {"get_proxy_status", get_proxy_status},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(system_proxy){pelio::entries};
