/*
 * Turns the exit event into a bounded clean-up: on_run_event puts shutdown_cleanup on a thread of
 * its own, and that thread hands each step to run_bounded, which gives it one more thread and a
 * time limit. Steps are started one after another, and one that throws or overruns costs a
 * warning, not the rest of the sequence. State shared with a worker is reference-counted, because
 * an overrun worker goes on after its waiter has returned.
 */
#include "shell/shutdown.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib";

struct BoundedRun {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

// Runs a step that answers a value; nothing when it overran.
template <typename T>
std::optional<T> run_bounded_value(std::string_view step, std::chrono::milliseconds limit, std::function<T()> body) {
  // The worker owns slot and mutex too, so a body that overruns can still store its value after
  // this function has returned nothing. A body that throws counts as finished but leaves the slot
  // empty, which also gives nothing.
  auto slot = std::make_shared<std::optional<T>>();
  auto mutex = std::make_shared<std::mutex>();
  const bool finished = run_bounded(step, limit, [slot, mutex, body = std::move(body)] {
    T value = body();
    std::lock_guard lock(*mutex);
    *slot = std::move(value);
  });
  if (!finished) return std::nullopt;
  std::lock_guard lock(*mutex);
  return *slot;
}

void wait_for_service_core_stop(const ShutdownSteps& steps, const ShutdownTimeouts& timeouts) {
  using Reply = std::expected<std::string, std::string>;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Rounded down to whole seconds: with a wait of 2 s, a round that starts at 1.95 s still runs.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    if (elapsed >= timeouts.service_stop_wait) break;
    auto reply = run_bounded_value<Reply>("service status", timeouts.status_request, steps.query_service_status);
    if (!reply || !*reply) break;  // no answer in time, or the request failed
    if ((*reply)->starts_with("Stopped")) break;
    std::this_thread::sleep_for(timeouts.status_pause);
  }
}

}  // namespace

// Counts both the service stop and the core manager's stop although one run takes only one of
// them, so the sum is an upper bound: 26,100 ms with the default values.
std::chrono::milliseconds ShutdownTimeouts::total() const {
  // The status loop can start one more request just before its bound ends.
  return proxy_guard_stop + clear_system_proxy + core_status + tun_patch + service_stop +
         std::chrono::duration_cast<std::chrono::milliseconds>(service_stop_wait) + status_request + status_pause +
         core_stop + clean_end_record;
}

bool run_bounded(std::string_view step, std::chrono::milliseconds limit, std::function<void()> body) {
  auto run = std::make_shared<BoundedRun>();
  const std::string name(step);
  std::thread worker([run, name, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      log_warn(log_target, "Shutdown step failed: " + name, {{"error", e.what()}});
    } catch (...) {
      log_warn(log_target, "Shutdown step failed: " + name);
    }
    std::lock_guard lock(run->mutex);
    run->done = true;
    run->done_cv.notify_all();
  });
  std::unique_lock lock(run->mutex);
  if (run->done_cv.wait_for(lock, limit, [&] { return run->done; })) {
    lock.unlock();
    worker.join();
    return true;
  }
  lock.unlock();
  // Destroying a joinable std::thread calls std::terminate, so the overrun worker must be
  // detached; it holds its own run, name and body.
  worker.detach();
  log_warn(log_target, "Shutdown step timed out: " + name,
           {{"limit_ms", static_cast<long long>(limit.count())}});
  return false;
}

void shutdown_cleanup(const ShutdownSteps& steps, const ShutdownTimeouts& timeouts) {
  // The guard first: a guard check between the two steps would switch the proxy back on.
  run_bounded("stop ProxyGuard", timeouts.proxy_guard_stop, steps.stop_proxy_guard);
  run_bounded("clear system proxy", timeouts.clear_system_proxy, steps.clear_system_proxy);

  // No answer in time, or a throw, counts as "not in service mode", so the core manager's stop
  // runs.
  const bool service_mode =
      run_bounded_value<bool>("core status", timeouts.core_status, steps.core_in_service_mode).value_or(false);
  if (service_mode) {
    log_info(log_target, "Stopping service mode core...");
    run_bounded("disable TUN", timeouts.tun_patch, steps.disable_tun_through_controller);
    run_bounded("service STOP", timeouts.service_stop, steps.send_service_stop);
    wait_for_service_core_stop(steps, timeouts);
    log_info(log_target, "Service mode core stopped");
  } else {
    run_bounded("stop core", timeouts.core_stop, steps.stop_core);
  }
  // Calling an empty hook would throw in the worker and be logged as a failed step.
  if (steps.record_clean_end) run_bounded("record clean end", timeouts.clean_end_record, steps.record_clean_end);
}

void on_run_event(RunEvent event, const ShutdownSteps& steps, const ShutdownTimeouts& timeouts) {
  if (event != RunEvent::Exit) return;
  log_info(log_target, "Application exiting, cleaning up...");
  // Each step is bounded, so this bound is reached only if the bookkeeping itself stalls.
  run_bounded("clean-up", timeouts.total() + std::chrono::seconds(1),
              [steps, timeouts] { shutdown_cleanup(steps, timeouts); });
  log_info(log_target, "Cleanup completed");
}

}  // namespace pelio
