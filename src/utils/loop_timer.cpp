/*
 * Starts one-shot Asio waits and moves the work that follows onto the runtime, with a shared flag
 * deciding between timer and stop channel.
 */
#include "utils/loop_timer.h"

#include <atomic>

#include <boost/asio/steady_timer.hpp>

#include "utils/runtime.h"
#include "utils/runtime_asio.h"
#include "utils/stop_channel.h"

namespace pelio {
namespace {

class AsioLoopTimer final : public LoopTimer {
 public:
  void schedule(std::chrono::milliseconds delay, std::function<void()> callback) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(timer_context(), delay);
    // The handler holds the timer, since destroying it would cancel the wait and call back early.
    timer->async_wait([timer, callback = std::move(callback)](const boost::system::error_code&) { callback(); });
  }
};

}  // namespace

std::shared_ptr<LoopTimer> runtime_loop_timer() {
  static const std::shared_ptr<LoopTimer> timer = std::make_shared<AsioLoopTimer>();
  return timer;
}

void wait_or_stop(LoopTimer& timer, std::chrono::milliseconds delay, const StopReceiver& stop,
                  std::function<void(bool stopped)> next) {
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  auto shared_next = std::make_shared<std::function<void(bool)>>(std::move(next));
  auto finish = [claimed, shared_next](bool stopped) {
    // The timer is not cancelled when stop wins: with a 5000 ms delay and a stop at 1200 ms, it
    // still fires at 5000 and returns here.
    if (claimed->exchange(true)) return;
    Runtime::instance().spawn([shared_next, stopped] { (*shared_next)(stopped); });
  };
  stop.on_ready([finish] { finish(true); });
  timer.schedule(delay, [finish] { finish(false); });
}

void wait_then(LoopTimer& timer, std::chrono::milliseconds delay, std::function<void()> next) {
  // mutable lets the single callback move next out.
  timer.schedule(delay, [next = std::move(next)]() mutable { Runtime::instance().spawn(std::move(next)); });
}

}  // namespace pelio
