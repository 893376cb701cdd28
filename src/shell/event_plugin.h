#pragma once
// The framework's event group ("plugin:event|..."): the pages subscribe to back-end events by
// name (listen, unlisten) and may emit events of their own (emit, emit_to). The front door asks
// has_listener() before it delivers an event to a window, so a page receives only the events it
// listens to.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "shell/plugin.h"

namespace pelio {

class AppHandle;

class EventPlugin : public Plugin {
 public:
  explicit EventPlugin(std::shared_ptr<AppHandle> app);

  std::string_view name() const override { return "event"; }
  bool invoke(std::string_view command, const Json& args, const Caller& caller, Responder respond) override;

  bool has_listener(const std::string& window, const std::string& event) const;
  // A window's page was replaced: its subscriptions are gone with it.
  void forget_window(const std::string& window);

 private:
  std::shared_ptr<AppHandle> app_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  // window -> event -> listener ids
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>>> listeners_;
};

// Event names are made of letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

}  // namespace pelio
