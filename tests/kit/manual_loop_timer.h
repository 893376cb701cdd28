#pragma once
// A loop timer (utils/loop_timer.h) that tests move by hand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "utils/loop_timer.h"

namespace pelio::test {

// Time that moves only when the test moves it. Every callback that falls due runs in order on
// the test's thread, and the work it hands to the runtime is finished before time moves on.
class ManualLoopTimer final : public LoopTimer {
 public:
  void schedule(std::chrono::milliseconds delay, std::function<void()> callback) override;
  void advance(std::chrono::milliseconds by);
  std::chrono::milliseconds now() const;

 private:
  struct Entry {
    std::chrono::milliseconds due;
    std::uint64_t order;
    std::function<void()> callback;
  };
  mutable std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::uint64_t next_order_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace pelio::test
