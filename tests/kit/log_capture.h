#pragma once
// Records every log event while it lives (all levels, all targets), in place of whatever
// pipeline was installed; the earlier pipeline comes back on destruction.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/log.h"

namespace pelio::test {

struct CapturedLogEvent {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, LogField::Value>> fields;
  std::string file;
  unsigned line = 0;

  // The field's value as text (numbers in decimal, booleans as true/false); none when absent.
  std::optional<std::string> field(std::string_view name) const;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLogEvent> events() const;
  // Events whose message equals `message` exactly.
  std::vector<CapturedLogEvent> with_message(std::string_view message) const;
  // True when some event's message contains `part`.
  bool contains(std::string_view part) const;
  std::size_t count(LogLevel level, std::string_view message) const;
  // Waits until an event whose message contains `part` arrives (or has arrived).
  std::optional<CapturedLogEvent> wait_for(std::string_view part,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<LogPipeline> previous_;
};

}  // namespace pelio::test
