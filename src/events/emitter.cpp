#include "events/emitter.h"

#include <algorithm>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "utils/app_handle.h"
#include "utils/clock.h"
#include "utils/log.h"
#include "utils/runtime.h"
#include "utils/runtime_asio.h"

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

// ---- stop channel -----------------------------------------------------------------------------

struct StopSender::Shared {
  std::mutex mutex;
  bool completed = false;
  std::function<void()> wake;

  void complete() {
    std::function<void()> to_run;
    {
      std::lock_guard guard(mutex);
      if (completed) return;
      completed = true;
      to_run = std::move(wake);
      wake = nullptr;
    }
    if (to_run) to_run();
  }
};

std::pair<StopSender, StopReceiver> StopSender::channel() {
  auto shared = std::make_shared<Shared>();
  return {StopSender(shared), StopReceiver(shared)};
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    if (shared_) shared_->complete();  // the end it held is dropped
    shared_ = std::move(other.shared_);
  }
  return *this;
}

StopSender::~StopSender() {
  if (shared_) shared_->complete();
}

void StopSender::send() {
  if (shared_) shared_->complete();
}

bool StopReceiver::completed() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->completed;
}

void StopReceiver::on_complete(std::function<void()> wake) const {
  {
    std::lock_guard guard(shared_->mutex);
    if (!shared_->completed) {
      shared_->wake = std::move(wake);
      return;
    }
  }
  wake();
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
  auto [sender, receiver] = StopSender::channel();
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

// The timer and its handlers live on the runtime's timer thread; the polls run on the command
// pool, so a slow controller never holds up another timer. Every timer operation is posted to
// the timer thread, which keeps arming and cancelling in one order.
class PollingLoop : public std::enable_shared_from_this<PollingLoop> {
 public:
  PollingLoop(std::chrono::milliseconds interval, StopReceiver stop, const StreamNames& names,
              std::function<bool()> poll)
      : interval_(interval), stop_(std::move(stop)), target_(names.target), stream_(names.stream),
        poll_(std::move(poll)) {}

  void begin() {
    std::weak_ptr<PollingLoop> weak = shared_from_this();
    stop_.on_complete([weak] {
      if (auto self = weak.lock()) {
        boost::asio::post(timer_context(), [self] { self->timer_.cancel(); });
      }
    });
    arm();
  }

 private:
  void arm() {
    boost::asio::post(timer_context(), [self = shared_from_this()] {
      if (self->stop_.completed()) return self->stopped();
      self->timer_.expires_after(self->interval_);
      self->timer_.async_wait([self](const boost::system::error_code&) {
        if (self->stop_.completed()) return self->stopped();
        Runtime::instance().spawn([self] {
          bool go_on = false;
          try {
            go_on = self->poll_();
          } catch (const std::exception& e) {
            // One broken poll must not end the stream.
            log_warn(self->target_, std::string(self->stream_) + " poll failed: " + e.what());
            go_on = true;
          }
          if (go_on) {
            self->arm();
          } else {
            self->exited();
          }
        });
      });
    });
  }

  void stopped() {
    log_debug(target_, std::string(stream_) + " polling loop received stop signal");
    exited();
  }

  void exited() {
    stop_.on_complete([] {});  // drops the waker, and with it nothing holds this loop
    log_debug(target_, std::string(stream_) + " polling loop exited");
  }

  boost::asio::steady_timer timer_{timer_context()};
  std::chrono::milliseconds interval_;
  StopReceiver stop_;
  std::string_view target_;
  std::string_view stream_;
  std::function<bool()> poll_;
};

}  // namespace

void run_polling_loop(std::chrono::milliseconds interval, StopReceiver stop, const StreamNames& names,
                      std::function<bool()> poll) {
  std::make_shared<PollingLoop>(interval, std::move(stop), names, std::move(poll))->begin();
}

}  // namespace pelio
