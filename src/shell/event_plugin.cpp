/*
 * Keeps track of which window listens to which event and forwards events that pages emit to the
 * application handle. Each command first needs a valid event name; listen then hands out an id,
 * and unlisten takes it back together with the same name. One mutex guards the listener table and
 * the id counter, and it is released before any responder or emit call, so code reached from there
 * may call has_listener().
 */
#include "shell/event_plugin.h"

#include <nlohmann/json.hpp>

#include "utils/app_handle.h"

namespace pelio {
namespace {

std::string invalid_event_text(std::string_view command) {
  return "invalid args `event` for command `" + std::string(command) +
         "`: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
}

// The result points into args and is valid only as long as args is. A non-null result also proves
// that args is an object, which invoke relies on for its later lookups.
const Json* string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

// The explicit ranges accept ASCII only, whatever the locale: "core:log-1" passes, while "a.b", "a
// b" and an empty name fail.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

EventPlugin::EventPlugin(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

bool EventPlugin::invoke(std::string_view command, const Json& args, const Caller& caller, Responder respond) {
  if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") return false;
  const Json* event = string_arg(args, "event");
  if (event == nullptr || !is_valid_event_name(event->get_ref<const std::string&>())) {
    respond(plugin_error(invalid_event_text(command)));
    return true;
  }
  const std::string& name = event->get_ref<const std::string&>();

  if (command == "listen") {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      // Ids start at 1 and come from one counter for all windows and events, so an id is not
      // handed out twice.
      id = next_id_++;
      listeners_[caller.window][name].insert(id);
    }
    respond(plugin_ok(id));
  } else if (command == "unlisten") {
    auto it = args.find("eventId");
    if (it == args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) {
      respond(plugin_error("invalid args `eventId` for command `unlisten`: expected an event id"));
      return true;
    }
    const auto id = it->get<std::uint64_t>();
    {
      std::lock_guard lock(mutex_);
      auto window = listeners_.find(caller.window);
      if (window != listeners_.end()) {
        auto ids = window->second.find(name);
        if (ids != window->second.end()) {
          // An unknown id, event or window changes nothing and still gets a success answer, so
          // unlistening twice is harmless.
          ids->second.erase(id);
          if (ids->second.empty()) window->second.erase(ids);
        }
      }
    }
    respond(plugin_ok(nullptr));
  } else {
    // emit and emit_to: this application has one window, so both reach every listener.
    const auto payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    // A missing payload is sent as null. The replace handler substitutes invalid UTF-8, where dump
    // would otherwise throw.
    app_->emit(name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    respond(plugin_ok(nullptr));
  }
  return true;
}

bool EventPlugin::has_listener(const std::string& window, const std::string& event) const {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(window);
  if (it == listeners_.end()) return false;
  auto ids = it->second.find(event);
  return ids != it->second.end() && !ids->second.empty();
}

// The id counter is not reset, so a late unlisten with an old page's id cannot remove a listener
// of the new page.
void EventPlugin::forget_window(const std::string& window) {
  std::lock_guard lock(mutex_);
  listeners_.erase(window);
}

}  // namespace pelio
