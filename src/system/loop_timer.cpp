#include "system/loop_timer.h"

#include <atomic>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "system/stop_channel.h"
#include "utils/runtime.h"
#include "utils/runtime_asio.h"

namespace pelio {
namespace {

class AsioLoopTimer final : public LoopTimer {
 public:
  void schedule(std::chrono::milliseconds delay, std::function<void()> callback) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(timer_context(), delay);
    timer->async_wait([timer, callback = std::move(callback)](const boost::system::error_code&) { callback(); });
  }
};

std::mutex installed_mutex;
std::shared_ptr<LoopTimer> installed;

}  // namespace

std::shared_ptr<LoopTimer> runtime_loop_timer() {
  static const std::shared_ptr<LoopTimer> timer = std::make_shared<AsioLoopTimer>();
  return timer;
}

std::shared_ptr<LoopTimer> system_loop_timer() {
  std::lock_guard lock(installed_mutex);
  return installed ? installed : runtime_loop_timer();
}

void set_system_loop_timer(std::shared_ptr<LoopTimer> timer) {
  std::lock_guard lock(installed_mutex);
  installed = std::move(timer);
}

void wait_or_stop(LoopTimer& timer, std::chrono::milliseconds delay, const LoopStopReceiver& stop,
                  std::function<void(bool stopped)> next) {
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  auto shared_next = std::make_shared<std::function<void(bool)>>(std::move(next));
  auto finish = [claimed, shared_next](bool stopped) {
    if (claimed->exchange(true)) return;
    Runtime::instance().spawn([shared_next, stopped] { (*shared_next)(stopped); });
  };
  stop.on_ready([finish] { finish(true); });
  timer.schedule(delay, [finish] { finish(false); });
}

void wait_then(LoopTimer& timer, std::chrono::milliseconds delay, std::function<void()> next) {
  timer.schedule(delay, [next = std::move(next)]() mutable { Runtime::instance().spawn(std::move(next)); });
}

}  // namespace pelio
