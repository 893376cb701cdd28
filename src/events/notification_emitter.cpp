/*
 * Turns log messages into events for the web UI while the stream is started. Start stores the
 * application handle and stop drops it, both taking the running lock first and the handle lock
 * second. emit_log takes just the handle lock and treats a missing handle as a stopped stream.
 */
#include "events/notification_emitter.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "events/emitter.h"
#include "events/event_names.h"
#include "utils/json_text.h"
#include "utils/unicode_case.h"

namespace pelio {
namespace {
constexpr std::string_view log_target = "pelio_lib::events::notification";
}  // namespace

NotificationEmitter& notification_emitter() {
  static NotificationEmitter* instance = new NotificationEmitter();  // lives until the process ends
  return *instance;
}

void start_notification_emitter(NotificationEmitter& emitter, std::shared_ptr<AppHandle> handle) {
  // Held until the function returns: otherwise a stop could run between setting the flag and
  // storing the handle, leaving a handle in a stopped stream.
  std::unique_lock running(emitter.running_lock);
  if (emitter.running) {
    log_warn(log_target, "Notification emitter already running");
    return;  // the handle passed in is dropped; the stored one stays
  }
  emitter.running = true;
  {
    std::unique_lock stored(emitter.app_handle_lock);
    emitter.app_handle = std::move(handle);
  }
  log_info(log_target, "Notification event emitter started");
}

void stop_notification_emitter(NotificationEmitter& emitter) {
  std::unique_lock running(emitter.running_lock);
  if (!emitter.running) return;
  emitter.running = false;
  {
    std::unique_lock stored(emitter.app_handle_lock);
    emitter.app_handle.reset();
  }
  log_info(log_target, "Notification event emitter stopped");
}

LogLevel frontend_log_level(std::string_view level) {
  const std::string lowered = to_lower_unicode(level);
  if (lowered == "debug") return LogLevel::Debug;
  if (lowered == "warn" || lowered == "warning") return LogLevel::Warn;
  if (lowered == "error") return LogLevel::Error;
  return LogLevel::Info;
}

std::string_view log_message_level(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    // Info lands here, along with any level not listed above.
    default: return "info";
  }
}

void emit_log(NotificationEmitter& emitter, std::string_view level, const std::string& message) {
  // The round trip through LogLevel leaves four spellings: "WARNING" becomes Warn and goes out as
  // "warn", while "trace" matches nothing and goes out as "info".
  const std::string_view normalised = log_message_level(frontend_log_level(level));
  // The read lock is held while sending, so a stop waits until events being sent have gone out.
  std::shared_lock stored(emitter.app_handle_lock);
  if (!emitter.app_handle) return;
  // The ordered type keeps the keys in the order they are added: level, message, timestamp.
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["level"] = normalised;
  event["message"] = message;
  event["timestamp"] = unix_millis_now();
  if (auto sent = emit_event(emitter.app_handle.get(), events::log_message, json_to_text(event)); !sent) {
    log_warn(log_target, "Failed to emit log event: " + sent.error());
  }
}

}  // namespace pelio
