/*
 * Keeps one process-wide timing setting behind a mutex; each clock reading or pause takes a copy
 * of it and acts on that copy.
 */
#include "netcheck/timing.h"

#include <mutex>
#include <thread>

namespace pelio {
namespace {

std::mutex& timing_mutex() {
  static std::mutex mutex;
  return mutex;
}

NetcheckTiming& installed() {
  static NetcheckTiming timing;
  return timing;
}

// Returns a copy so that the lock is released before the clock or the sleeper runs; a slow sleeper
// therefore blocks no other thread's clock reading.
NetcheckTiming current() {
  std::lock_guard lock(timing_mutex());
  return installed();
}

}  // namespace

void set_netcheck_timing(NetcheckTiming timing) {
  // Only the clock's pointer is kept, so the clock must outlive its use here.
  std::lock_guard lock(timing_mutex());
  installed() = std::move(timing);
}

std::chrono::steady_clock::time_point netcheck_now() {
  const auto timing = current();
  return (timing.clock != nullptr ? *timing.clock : system_clock_source()).steady_now();
}

void netcheck_sleep(std::chrono::milliseconds pause) {
  const auto timing = current();
  if (timing.sleep) {
    timing.sleep(pause);
  } else {
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace pelio
