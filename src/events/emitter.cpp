#include "events/emitter.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "platform/wakeable_sleep.h"
#include "utils/app_handle.h"
#include "utils/clock.h"
#include "utils/log.h"

namespace pelio {

std::expected<void, std::string> emit_event(AppHandle* handle, std::string_view name,
                                            std::string payload_json) {
  if (name.empty()) return std::unexpected(std::string("event name must not be empty"));
  if (!handle) return std::unexpected(std::string("the application handle is not available"));
  try {
    handle->emit(name, std::move(payload_json));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(system_clock_source().now().time_since_epoch()).count();
}

std::chrono::milliseconds polling_interval(const EmitterConfig& config) {
  constexpr std::uint64_t longest = std::uint64_t{1} << 40;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(config.interval_ms, longest)));
}


// ---- shared operations ------------------------------------------------------------------------

void start_emitter(EmitterState& state, StopCell& stop, const StreamNames& names,
                   const std::function<void(EmitterConfig, StopReceiver)>& launch) {
  EmitterConfig copy;
  {
    std::unique_lock guard(state.lock);
    if (state.running) {
      guard.unlock();
      log_warn(names.target, std::string(names.stream) + " emitter already running");
      return;
    }
    state.running = true;
    copy = state.config;
  }
  auto [sender, receiver] = make_stop_channel();
  {
    std::lock_guard guard(stop.lock);
    stop.stop_signal = std::move(sender);  // an earlier sending end is dropped here
  }
  launch(std::move(copy), std::move(receiver));
  log_info(names.target, std::string(names.stream) + " event emitter started");
}

void stop_emitter(EmitterState& state, StopCell& stop, const StreamNames& names) {
  {
    std::unique_lock guard(state.lock);
    if (!state.running) return;
    state.running = false;
  }
  std::optional<StopSender> sender;
  {
    std::lock_guard guard(stop.lock);
    sender.swap(stop.stop_signal);
    if (sender) sender->send();
  }
  log_info(names.target, std::string(names.stream) + " event emitter stopped");
}

void update_emitter_config(EmitterState& state, EmitterConfig config) {
  std::unique_lock guard(state.lock);
  state.config = std::move(config);
}

bool emitter_running(const EmitterState& state) {
  std::shared_lock guard(state.lock);
  return state.running;
}

EmitterConfig emitter_config(const EmitterState& state) {
  std::shared_lock guard(state.lock);
  return state.config;
}

// ---- polling loop -----------------------------------------------------------------------------

namespace {

// Each loop has a thread of its own that sleeps through the interval and then polls in place:
// a slow controller holds up only its own stream, and a poll costs one wake-up of one thread
// (handing the poll from a timer thread to a pool worker and re-arming the timer there cost
// three, which is most of what an idle client spends). The rest between polls is one system call
// (a timed wait on a condition variable was two: the wait and its wake after it); the stop
// channel ends it early.
class PollingLoop : public std::enable_shared_from_this<PollingLoop> {
 public:
  PollingLoop(std::chrono::milliseconds interval, StopReceiver stop, const StreamNames& names,
              std::function<bool()> poll)
      : interval_(interval), stop_(std::move(stop)), target_(names.target), stream_(names.stream),
        poll_(std::move(poll)) {}

  void begin() {
    std::weak_ptr<PollingLoop> weak = shared_from_this();
    stop_.on_ready([weak] {
      if (auto self = weak.lock()) self->rest_.wake();
    });
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

 private:
  void run() {
    for (;;) {
      if (rest_.sleep_for(interval_) || stop_.ready()) return stopped();
      bool go_on = false;
      try {
        go_on = poll_();
      } catch (const std::exception& e) {
        // One broken poll must not end the stream.
        log_warn(target_, std::string(stream_) + " poll failed: " + e.what());
        go_on = true;
      }
      if (!go_on) return exited();
    }
  }

  void stopped() {
    log_debug(target_, std::string(stream_) + " polling loop received stop signal");
    exited();
  }

  void exited() {
    stop_.on_ready([] {});  // drops the waker, and with it nothing holds this loop
    log_debug(target_, std::string(stream_) + " polling loop exited");
  }

  std::chrono::milliseconds interval_;
  StopReceiver stop_;
  std::string_view target_;
  std::string_view stream_;
  std::function<bool()> poll_;
  platform::WakeableSleep rest_;
};

}  // namespace

void run_polling_loop(std::chrono::milliseconds interval, StopReceiver stop, const StreamNames& names,
                      std::function<bool()> poll) {
  std::make_shared<PollingLoop>(interval, std::move(stop), names, std::move(poll))->begin();
}

}  // namespace pelio
