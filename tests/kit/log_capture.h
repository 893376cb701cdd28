#pragma once
// Captures the log events written while it lives (level, target, message), for tests that check
// the log lines a piece of code writes. Installs itself as the process's log pipeline and removes
// itself again.

#include <mutex>
#include <string>
#include <vector>

#include "utils/log.h"

namespace pelio::test {

struct CapturedLine {
  LogLevel level;
  std::string target;
  std::string message;
  bool operator==(const CapturedLine&) const = default;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  // The messages alone, in order, optionally only those at or above `min_level`.
  std::vector<std::string> messages(LogLevel min_level = LogLevel::Trace) const;
  void clear();

 private:
  struct Pipeline;
  std::shared_ptr<Pipeline> pipeline_;
};

}  // namespace pelio::test
