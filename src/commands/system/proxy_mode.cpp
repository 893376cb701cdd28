// The core's routing mode: read it, change it, and the mobile build's form of the change.

#include <nlohmann/json.hpp>

#include "lib/command.h"
#include "system/proxy_mode.h"

namespace pelio {
namespace {

CommandResult get_proxy_mode_command(const CommandCall&) {
  auto mode = get_proxy_mode();
  if (!mode) return reject(mode.error());
  return Json(*mode);
}

CommandResult set_proxy_mode_command(const CommandCall& call) {
  // The mode's spelling is not checked here; a text that set_proxy_mode turns down comes back to
  // the caller as its error text.
  if (auto set = set_proxy_mode(call.args.at("mode").get<std::string>()); !set) return reject_text(set.error());
  return Json(nullptr);
}

// This command has no success path. It reads error() without a test, which relies on
// set_proxy_mode_android returning an error for every mode.
CommandResult set_proxy_mode_android_command(const CommandCall& call) {
  auto refused = set_proxy_mode_android(call.args.at("mode").get<std::string>());
  return reject_text(refused.error());
}

// Both setters share this spec, so a change to it alters the arguments of both commands.
constexpr ArgSpec mode_arg[] = {{"mode", ArgType::String}};

constexpr CommandEntry entries[] = {
    {"get_proxy_mode", get_proxy_mode_command},
    {"set_proxy_mode", set_proxy_mode_command, mode_arg},
    {"set_proxy_mode_android", set_proxy_mode_android_command, mode_arg},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(system_proxy_mode){pelio::entries};
