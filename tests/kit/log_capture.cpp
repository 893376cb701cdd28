/*
 * Records log events in memory while a LogCapture stands in for the installed pipeline. Events
 * enter through Sink::write on whichever thread logs and are appended under the sink's mutex. The
 * message searches work on a copy taken by events(), while wait_for searches the live list under
 * the lock and sleeps on the condition variable between arrivals.
 */
#include "kit/log_capture.h"

#include <variant>

namespace pelio::test {

std::optional<std::string> CapturedLogEvent::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key != name) continue;
    return std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          // The bool case has to come before std::to_string, which would turn true into "1".
          if constexpr (std::is_same_v<T, std::string>) return v;
          else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
          else return std::to_string(v);
        },
        value);
  }
  return std::nullopt;
}

struct LogCapture::Sink final : LogPipeline {
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<CapturedLogEvent> events;

  bool enabled(LogLevel, std::string_view) const override { return true; }

  void write(const LogEvent& event) override {
    // The copy is built before the lock is taken, so logging threads hold the mutex only for the
    // append.
    CapturedLogEvent copy{event.level, std::string(event.target), std::string(event.message), {},
                          event.location.file_name(), event.location.line()};
    for (const LogField& field : event.fields) copy.fields.emplace_back(field.name, field.value);
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(copy));
    }
    arrived.notify_all();
  }
};

// The current pipeline is read before the body installs the sink; read afterwards, it would be the
// sink itself and the destructor would restore nothing. Nested captures must end in reverse order,
// since each puts back what it found.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(current_log_pipeline()) {
  install_log_pipeline(sink_);
}

LogCapture::~LogCapture() { install_log_pipeline(previous_); }

std::vector<CapturedLogEvent> LogCapture::events() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->events;
}

std::vector<CapturedLogEvent> LogCapture::with_message(std::string_view message) const {
  std::vector<CapturedLogEvent> out;
  for (auto& event : events()) {
    // Moving is fine here because events() returned a copy; the recorded events stay whole.
    if (event.message == message) out.push_back(std::move(event));
  }
  return out;
}

bool LogCapture::contains(std::string_view part) const {
  for (const auto& event : events()) {
    if (event.message.find(part) != std::string::npos) return true;
  }
  return false;
}

std::size_t LogCapture::count(LogLevel level, std::string_view message) const {
  std::size_t n = 0;
  for (const auto& event : events()) n += event.level == level && event.message == message;
  return n;
}

std::optional<CapturedLogEvent> LogCapture::wait_for(std::string_view part, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(sink_->mutex);
  std::optional<CapturedLogEvent> found;
  // The predicate runs under the lock before the first sleep, so an event already recorded matches
  // at once. The oldest match is copied out; after a timeout without one, found is still empty.
  sink_->arrived.wait_for(lock, timeout, [&] {
    for (const auto& event : sink_->events) {
      if (event.message.find(part) != std::string::npos) {
        found = event;
        return true;
      }
    }
    return false;
  });
  return found;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->events.clear();
}

}  // namespace pelio::test
