#pragma once
// The notification stream: no loop, only a running flag and the application handle through
// which emit_log sends "log-message" while the stream is started.

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "utils/log.h"

namespace pelio {

class AppHandle;

struct NotificationEmitter {
  mutable std::shared_mutex running_lock;  // always taken before app_handle_lock
  bool running = false;
  mutable std::shared_mutex app_handle_lock;
  std::shared_ptr<AppHandle> app_handle;  // present exactly while the stream is started
};

// The process-wide notification emitter, created on first use.
NotificationEmitter& notification_emitter();

void start_notification_emitter(NotificationEmitter& emitter, std::shared_ptr<AppHandle> handle);
void stop_notification_emitter(NotificationEmitter& emitter);

// A level name from the web UI, lower-cased: "debug", "info", "warn" or "warning", "error";
// anything else counts as info.
LogLevel frontend_log_level(std::string_view level);
// The level as "log-message" names it: "debug", "info", "warn", "error".
std::string_view log_message_level(LogLevel level);

// Sends "log-message" {"level","message","timestamp"} through the stored handle; nothing when
// the stream is not started. A failed send is a WARN line.
void emit_log(NotificationEmitter& emitter, std::string_view level, const std::string& message);

}  // namespace pelio
