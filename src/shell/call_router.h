#pragma once
// One page call from the desktop window: the access decision first, then a plugin command
// ("plugin:...") to its plugin or an application command to the dispatcher.

#include <memory>
#include <string>

#include "lib/dispatcher.h"
#include "shell/access.h"
#include "shell/plugin.h"

namespace pelio {

class CallRouter {
 public:
  CallRouter(std::shared_ptr<Dispatcher> dispatcher, AccessCheck access, std::shared_ptr<PluginRegistry> plugins);

  // `respond` is called exactly once: at once for a refused or unknown call and for most
  // plugin commands, later (from a runtime worker) for application commands.
  void invoke(const std::string& name, Json args, const Caller& caller, Responder respond) const;

  const std::shared_ptr<Dispatcher>& dispatcher() const { return dispatcher_; }

 private:
  std::shared_ptr<Dispatcher> dispatcher_;
  AccessCheck access_;
  std::shared_ptr<PluginRegistry> plugins_;
};

}  // namespace pelio
