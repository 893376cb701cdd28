#pragma once
// Time for background loops. A loop never sleeps on a thread: it asks the timer to call it back,
// so between two checks it holds no worker (Runtime::wait_idle still works), and tests replace
// the timer with one they move by hand.

#include <chrono>
#include <functional>
#include <memory>

namespace pelio {

class StopReceiver;

class LoopTimer {
 public:
  virtual ~LoopTimer() = default;
  // Calls `callback` once, `delay` from now, on the timer's own thread; the callback must be
  // short (it hands real work to the runtime).
  virtual void schedule(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
};

// The runtime's timer thread.
std::shared_ptr<LoopTimer> runtime_loop_timer();

// Waits for whichever comes first, `delay` or the stop channel, then runs `next` as a runtime
// task with true when the channel won. Exactly one of the two wins.
void wait_or_stop(LoopTimer& timer, std::chrono::milliseconds delay, const StopReceiver& stop,
                  std::function<void(bool stopped)> next);

// Waits `delay` and then runs `next` as a runtime task.
void wait_then(LoopTimer& timer, std::chrono::milliseconds delay, std::function<void()> next);

}  // namespace pelio
