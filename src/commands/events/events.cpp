// The web UI's switches for its live event streams (status, traffic, notifications), the
// one-off traffic reading, and log messages in both directions. None of these fails: only
// argument decoding can refuse a call.

#include <nlohmann/json.hpp>

#include "commands/command_support.h"
#include "events/emitter_config.h"
#include "events/notification_emitter.h"
#include "events/status_emitter.h"
#include "events/traffic_emitter.h"
#include "lib/command.h"
#include "utils/app_handle.h"
#include "utils/log.h"

namespace pelio {
namespace {

// Messages of the pages are logged under their own target, so a filter can keep or drop them.
constexpr std::string_view frontend_log_target = "frontend";

// The handle of the call: the one that reaches every window.
std::shared_ptr<AppHandle> call_handle() { return global_app_handle(); }

// The null answer says nothing about whether the stream was already running; a page that needs to
// know asks get_status_events_status.
CommandResult start_status_events(const CommandCall&) {
  start_status_emitter(call_handle());
  return Json(nullptr);
}

CommandResult stop_status_events(const CommandCall&) {
  stop_status_emitter();
  return Json(nullptr);
}

// Reads the state held by the shared status emitter, the same one the start and stop commands act
// on, so the answer is that of the whole app and not of the asking window.
CommandResult get_status_events_status(const CommandCall&) { return Json(emitter_running(*status_emitter().state)); }

// Fields not given go back to their defaults (the secret is dropped).
CommandResult configure_status_events(const CommandCall& call) {
  // Begins from a default EmitterConfig, not from the stored one as configure_traffic_events does.
  // A call with only intervalMs 2000 therefore ends with interval 2000, the default address and no
  // secret, whatever was set before.
  EmitterConfig config;
  if (auto interval = optional_arg<std::uint64_t>(call, "intervalMs")) config.interval_ms = *interval;
  if (auto url = optional_arg<std::string>(call, "apiBaseUrl")) config.api_base_url = std::move(*url);
  // Assigned without a test, unlike the two fields above: an absent argument is stored as an empty
  // optional, which is what clears an earlier secret.
  config.api_secret = optional_arg<std::string>(call, "apiSecret");
  update_status_config(std::move(config));
  return Json(nullptr);
}

CommandResult start_traffic_events(const CommandCall&) {
  start_traffic_emitter(call_handle());
  return Json(nullptr);
}

CommandResult stop_traffic_events(const CommandCall&) {
  stop_traffic_emitter();
  return Json(nullptr);
}

CommandResult get_traffic_events_status(const CommandCall&) {
  return Json(emitter_running(*traffic_emitter().state));
}

// Fields not given keep their stored values (so the secret cannot be removed here).
CommandResult configure_traffic_events(const CommandCall& call) {
  // Works on a copy of the stored settings and writes the whole copy back at the end. A call with
  // only intervalMs 500 thus changes the interval and keeps the address and secret.
  EmitterConfig config = traffic_config();
  if (auto interval = optional_arg<std::uint64_t>(call, "intervalMs")) config.interval_ms = *interval;
  if (auto url = optional_arg<std::string>(call, "apiBaseUrl")) config.api_base_url = std::move(*url);
  if (auto secret = optional_arg<std::string>(call, "apiSecret")) config.api_secret = std::move(*secret);
  update_traffic_config(std::move(config));
  return Json(nullptr);
}

// Unlike the start and stop commands, this one can reject after its arguments were accepted: a
// failed reading reaches the page as the emitter's error text.
CommandResult emit_traffic_once(const CommandCall&) {
  // Held in a local because emit_once gets only the raw pointer; the shared_ptr keeps the handle
  // alive until the reading is done.
  const auto handle = call_handle();
  auto event = traffic_emitter().emit_once(handle.get());
  if (!event) return reject_text(std::move(event.error()));
  // The event is serialised to text and parsed again so that the page receives a JSON object, not
  // a string containing one.
  return Json::parse(traffic_event_json(*event));
}

CommandResult log_frontend_message(const CommandCall& call) {
  const std::string message = text_arg(call, "message");
  log_event(frontend_log_level(text_arg(call, "level")), frontend_log_target, message, {{"source", "frontend"}});
  return Json(nullptr);
}

// Goes out through the notification emitter, with the level passed on as the text given, whereas
// log_frontend_message maps it and writes to the log. Pages call this one as "emit_log".
CommandResult emit_log_command(const CommandCall& call) {
  emit_log(notification_emitter(), text_arg(call, "level"), text_arg(call, "message"));
  return Json(nullptr);
}

CommandResult start_notification_events(const CommandCall&) {
  start_notification_emitter(notification_emitter(), call_handle());
  return Json(nullptr);
}

CommandResult stop_notification_events(const CommandCall&) {
  stop_notification_emitter(notification_emitter());
  return Json(nullptr);
}

// One handle serves all three emitters. No step depends on the outcome of the one before.
CommandResult start_all_events(const CommandCall&) {
  const auto handle = call_handle();
  start_traffic_emitter(handle);
  start_status_emitter(handle);
  start_notification_emitter(notification_emitter(), handle);
  return Json(nullptr);
}

CommandResult stop_all_events(const CommandCall&) {
  stop_traffic_emitter();
  stop_status_emitter();
  stop_notification_emitter(notification_emitter());
  return Json(nullptr);
}

// The third value marks an argument as optional, matching the optional_arg reads in the handlers.
// Both configure commands share this list, although a left-out field means "default" for status
// and "unchanged" for traffic.
constexpr ArgSpec configure_args[] = {
    {"intervalMs", ArgType::U64, true},
    {"apiBaseUrl", ArgType::String, true},
    {"apiSecret", ArgType::String, true},
};
constexpr ArgSpec log_args[] = {{"level", ArgType::String}, {"message", ArgType::String}};

// The strings are the names pages call, so renaming one breaks its callers. A handler that reads
// arguments needs its list in the third place.
constexpr CommandEntry entries[] = {
    {"start_status_events", start_status_events},
    {"stop_status_events", stop_status_events},
    {"get_status_events_status", get_status_events_status},
    {"configure_status_events", configure_status_events, configure_args},
    {"start_traffic_events", start_traffic_events},
    {"stop_traffic_events", stop_traffic_events},
    {"get_traffic_events_status", get_traffic_events_status},
    {"configure_traffic_events", configure_traffic_events, configure_args},
    {"emit_traffic_once", emit_traffic_once},
    {"log_frontend_message", log_frontend_message, log_args},
    {"emit_log", emit_log_command, log_args},
    {"start_notification_events", start_notification_events},
    {"stop_notification_events", stop_notification_events},
    {"start_all_events", start_all_events},
    {"stop_all_events", stop_all_events},
};

}  // namespace
}  // namespace pelio

// Stands outside the namespace, hence the qualified pelio::entries.
PELIO_COMMAND_TABLE(events){pelio::entries};
