#include "events/emitter.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "core/manager.h"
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

void publish_emitter_config(EmitterState& state, EmitterConfig config) {
  std::unique_lock guard(state.lock);
  state.config = std::move(config);
  ++state.published;
}

LoopController::LoopController(std::shared_ptr<const EmitterState> state, const EmitterConfig& started_with)
    : state_(std::move(state)) {
  {
    std::shared_lock guard(state_->lock);
    seen_ = state_->published;
  }
  api_.emplace(core_manager().client_for(started_with.api_base_url, started_with.api_secret));
}

const CoreApi& LoopController::api() {
  std::optional<EmitterConfig> published;
  {
    std::shared_lock guard(state_->lock);
    if (state_->published != seen_) {
      seen_ = state_->published;
      published = state_->config;
    }
  }
  if (published) api_.emplace(core_manager().client_for(published->api_base_url, published->api_secret));
  return *api_;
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

// One loop as the scheduler holds it.
struct PollingLoop {
  std::chrono::milliseconds interval;
  StopReceiver stop;
  std::string_view target;
  std::string_view stream;
  std::function<bool()> poll;
  std::chrono::steady_clock::time_point due;
};

// Every polling loop of the process runs its polls on one thread, which rests in one wait until
// the earliest poll is due. A loop that falls due within half its interval (at most half a second)
// of another's poll is polled in the same wake-up, so the status and traffic streams, both polled
// each second, cost the idle client one wake-up a second instead of one each (a thread per loop
// slept and woke on its own). Polls run one after another: a slow poll (a crash recovery in the
// status stream, a controller that stalls) holds up the other stream's next poll until it ends;
// both streams talk to the same controller, so the other would mostly wait on it anyway.
class PollingScheduler {
 public:
  static PollingScheduler& instance() {
    static PollingScheduler* scheduler = new PollingScheduler();  // its thread outlives every caller
    return *scheduler;
  }

  void add(std::shared_ptr<PollingLoop> loop) {
    loop->due = std::chrono::steady_clock::now() + loop->interval;
    {
      std::lock_guard guard(lock_);
      loops_.push_back(loop);
      if (!thread_started_) {
        thread_started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    // A stop ends the rest at once; the loop is taken out at the next look.
    loop->stop.on_ready([this] { rest_.wake(); });
    rest_.wake();
  }

 private:
  PollingScheduler() = default;

  static std::chrono::steady_clock::duration slack(const PollingLoop& loop) {
    return std::min<std::chrono::steady_clock::duration>(loop.interval / 2, std::chrono::milliseconds(500));
  }

  static void exited(PollingLoop& loop) {
    loop.stop.on_ready([] {});  // drops the waker
    log_debug(loop.target, std::string(loop.stream) + " polling loop exited");
  }

  static void stopped(PollingLoop& loop) {
    log_debug(loop.target, std::string(loop.stream) + " polling loop received stop signal");
    exited(loop);
  }

  void remove(const std::shared_ptr<PollingLoop>& loop) {
    std::lock_guard guard(lock_);
    std::erase(loops_, loop);
  }

  // The loops to poll now, in the order they were added; the stopped ones are taken out. When
  // none is due, `rest` is how long until the first is (nullopt: no loop at all).
  std::vector<std::shared_ptr<PollingLoop>> due_loops(std::optional<std::chrono::steady_clock::duration>& rest) {
    std::vector<std::shared_ptr<PollingLoop>> stopped_loops;
    std::vector<std::shared_ptr<PollingLoop>> due;
    {
      std::lock_guard guard(lock_);
      std::erase_if(loops_, [&](const std::shared_ptr<PollingLoop>& loop) {
        if (!loop->stop.ready()) return false;
        stopped_loops.push_back(loop);
        return true;
      });
      const auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> first;
      for (const auto& loop : loops_) {
        if (!first || loop->due < *first) first = loop->due;
      }
      if (first && *first <= now) {
        for (const auto& loop : loops_) {
          if (loop->due <= now || loop->due - now <= slack(*loop)) due.push_back(loop);
        }
      }
      rest.reset();
      if (first && due.empty()) rest = *first - now;
    }
    for (const auto& loop : stopped_loops) stopped(*loop);
    return due;
  }

  void run() {
    for (;;) {
      // Taken back before looking, so a wake that comes after the look ends the rest.
      rest_.clear();
      std::optional<std::chrono::steady_clock::duration> rest;
      const auto due = due_loops(rest);
      if (due.empty()) {
        const auto pause = rest ? std::chrono::ceil<std::chrono::milliseconds>(*rest)
                                : std::chrono::milliseconds(std::int64_t{1} << 40);
        rest_.sleep_for(pause);
        continue;
      }
      for (const auto& loop : due) poll_once(loop);
    }
  }

  void poll_once(const std::shared_ptr<PollingLoop>& loop) {
    if (loop->stop.ready()) {
      remove(loop);
      return stopped(*loop);
    }
    bool go_on = false;
    try {
      go_on = loop->poll();
    } catch (const std::exception& e) {
      // One broken poll must not end the stream.
      log_warn(loop->target, std::string(loop->stream) + " poll failed: " + e.what());
      go_on = true;
    }
    if (!go_on) {
      remove(loop);
      return exited(*loop);
    }
    std::lock_guard guard(lock_);
    loop->due = std::chrono::steady_clock::now() + loop->interval;
  }

  std::mutex lock_;
  std::vector<std::shared_ptr<PollingLoop>> loops_;
  bool thread_started_ = false;
  platform::WakeableSleep rest_;
};

}  // namespace

void run_polling_loop(std::chrono::milliseconds interval, StopReceiver stop, const StreamNames& names,
                      std::function<bool()> poll) {
  PollingScheduler::instance().add(std::make_shared<PollingLoop>(
      PollingLoop{interval, std::move(stop), names.target, names.stream, std::move(poll), {}}));
}

}  // namespace pelio
