#pragma once
// A clock that moves only when the test moves it.

#include <chrono>
#include <mutex>

#include "utils/clock.h"

namespace pelio::test {

class FakeClock final : public Clock {
 public:
  // Starts at 2025-01-31T08:15:42Z unless told otherwise.
  FakeClock();
  explicit FakeClock(std::chrono::system_clock::time_point start);

  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds by);
  // Sets the wall clock (forward or back); the monotonic clock moves forward by the same amount
  // when the step is forward and stays when it is backward.
  void set(std::chrono::system_clock::time_point to);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

// A UTC instant from its parts, for readable test data.
std::chrono::system_clock::time_point utc_time(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                                               int second = 0, std::chrono::nanoseconds fraction = {});

}  // namespace pelio::test
