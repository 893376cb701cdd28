#pragma once
// A pause of a set length that another thread can end early, for a loop that rests between its
// polls and must end at once when it is stopped. The pause is one system call (a wait on a
// descriptor or handle with a time-out); a timed wait on a condition variable costs two each
// time (the wait and the condition variable's own wake after it), which for a loop that polls
// every second is most of what the idle client spends besides the polls themselves.

#include <chrono>
#include <cstdint>

namespace pelio::platform {

class WakeableSleep {
 public:
  // Throws std::system_error when the system gives no descriptor or handle for it.
  WakeableSleep();
  ~WakeableSleep();
  WakeableSleep(const WakeableSleep&) = delete;
  WakeableSleep& operator=(const WakeableSleep&) = delete;

  // Sleeps for `pause` (at least), or until wake() is called: true when woken. A wake lasts: once
  // woken, every later sleep returns true at once. Any thread may call wake(), also before the
  // sleep begins and while it runs.
  bool sleep_for(std::chrono::milliseconds pause);
  void wake();
  // Takes back every wake so far: the next sleep lasts its pause unless woken after this call.
  void clear();

 private:
  std::intptr_t handle_;
};

}  // namespace pelio::platform
