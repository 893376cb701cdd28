/*
 * Decides where one named call goes: the access check may refuse it first, then the form of the
 * name picks a plugin or the dispatcher, and a target that returns false gets the
 * command-not-found answer.
 */
#include "shell/call_router.h"

#include <nlohmann/json.hpp>

namespace pelio {

CallRouter::CallRouter(std::shared_ptr<Dispatcher> dispatcher, AccessCheck access,
                       std::shared_ptr<PluginRegistry> plugins)
    : dispatcher_(std::move(dispatcher)), access_(std::move(access)), plugins_(std::move(plugins)) {}

void CallRouter::invoke(const std::string& name, Json args, const Caller& caller, Responder respond) const {
  if (auto refusal = access_(name, caller)) {
    respond({false, *refusal});
    return;
  }
  if (auto key = parse_plugin_command(name)) {
    Plugin* plugin = plugins_ ? plugins_->find(key->plugin) : nullptr;
    if (plugin == nullptr || !plugin->invoke(key->command, args, caller, respond)) {
      respond({false, command_not_found_text(name)});
    }
    return;
  }
  // `respond` is passed without a move, because the not-found branch may still need it.
  if (!dispatcher_->invoke(name, std::move(args), caller, respond)) {
    respond({false, command_not_found_text(name)});
  }
}

}  // namespace pelio
