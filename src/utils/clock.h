#pragma once
// Where time comes from. Code that needs "now" (daily log files, cache ages, time stamps) takes a
// Clock so tests can run it on a fake one instead of waiting for midnight.

#include <chrono>

namespace pelio {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (UTC).
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time for measuring intervals.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The real clocks of the machine; one process-wide instance.
Clock& system_clock_source();

}  // namespace pelio
