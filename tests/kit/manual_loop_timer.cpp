/*
 * Keeps callbacks with their due times on a clock that only advance() moves, running each due one
 * unlocked and waiting for the runtime to go idle before looking for the next.
 */
#include "kit/manual_loop_timer.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "utils/runtime.h"

namespace pelio::test {

void ManualLoopTimer::schedule(std::chrono::milliseconds delay, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  entries_.push_back({now_ + delay, next_order_++, std::move(callback)});
}

void ManualLoopTimer::advance(std::chrono::milliseconds by) {
  std::unique_lock lock(mutex_);
  const auto target = now_ + by;
  for (;;) {
    // The search starts afresh each round because callbacks may add entries. With advance(100), a
    // callback due at 30 that schedules another 30 ahead gets it run at 60. Equal due times run in
    // order of scheduling.
    auto due = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (due == entries_.end() || due->due > target) break;
    now_ = due->due;
    auto callback = std::move(due->callback);
    entries_.erase(due);
    // Unlocked because the callback may call schedule() or now(), which take this same mutex.
    lock.unlock();
    callback();
    ASSERT_TRUE(Runtime::instance().wait_idle(std::chrono::seconds(30)));
    lock.lock();
  }
  now_ = target;
}

std::chrono::milliseconds ManualLoopTimer::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

}  // namespace pelio::test
