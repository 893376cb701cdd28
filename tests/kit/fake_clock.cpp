/*
 * Keeps a wall time and a monotonic time under one mutex, so code on other threads can read them
 * while a test moves them.
 */
#include "kit/fake_clock.h"

namespace pelio::test {

using namespace std::chrono;

system_clock::time_point utc_time(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds fraction) {
  const auto date = sys_days{year{y} / month{mo} / day{d}};
  return time_point_cast<system_clock::duration>(date + hours{h} + minutes{mi} + seconds{s} + fraction);
}

FakeClock::FakeClock() : FakeClock(utc_time(2025, 1, 31, 8, 15, 42)) {}

// The monotonic clock starts one hour past its epoch, so going back by up to an hour stays
// non-negative.
FakeClock::FakeClock(system_clock::time_point start) : wall_(start), steady_(steady_clock::time_point{} + hours{1}) {}

system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

steady_clock::time_point FakeClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void FakeClock::advance(nanoseconds by) {
  std::lock_guard lock(mutex_);
  wall_ += duration_cast<system_clock::duration>(by);
  steady_ += duration_cast<steady_clock::duration>(by);
}

void FakeClock::set(system_clock::time_point to) {
  std::lock_guard lock(mutex_);
  // Must run before wall_ is overwritten, because the step is measured from the old value: 08:00
  // to 08:05 adds five minutes.
  if (to > wall_) steady_ += duration_cast<steady_clock::duration>(to - wall_);
  wall_ = to;
}

}  // namespace pelio::test
