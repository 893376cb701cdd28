/*
 * Refetches the account record at a fixed period and emits it to the pages. start_user_refresh
 * sets up a Loop and schedules its first tick; each tick drops the cached record, fetches anew and
 * schedules the next one, so ticks of one loop never overlap. Stopping only clears a flag, which
 * the loop notices at its next check.
 */
#include "api/user_refresh.h"

#include <atomic>
#include <mutex>

#include "api/response_cache.h"
#include "api/session_generation.h"
#include "api/user_info.h"
#include "utils/app_handle.h"
#include "utils/clock.h"
#include "utils/json_text.h"
#include "utils/log.h"
#include "utils/loop_timer.h"

namespace pelio {

namespace {

constexpr std::string_view log_target = "pelio_lib::api::user_refresh";

std::atomic<bool> running{false};
// Which loop is the current one: every start takes the next number.
std::atomic<std::uint64_t> loop_generation{0};

std::mutex timing_mutex;
UserRefreshTiming timing_in_force;

struct Loop : std::enable_shared_from_this<Loop> {
  std::uint64_t number = 0;
  std::uint64_t session = 0;
  UserRefreshTiming timing;
  std::chrono::steady_clock::time_point started;
  std::uint64_t ticks = 0;

  const Clock& clock() const { return timing.clock != nullptr ? *timing.clock : system_clock_source(); }
  bool current() const {
    // The number matters after a stop and a quick restart: running is true again, but the old
    // loop's number no longer matches, so its pending tick ends it.
    return running.load() && loop_generation.load() == number && current_session_generation() == session;
  }

  // Ticks fall at fixed steps from the start; one that is already due (a refresh overran) runs
  // at once.
  void wait_next_tick() {
    ++ticks;
    // Counting from the start avoids drift. With a 60 s period, if tick 1 runs from 60 to 190 s,
    // ticks 2 and 3 (due at 120 and 180) follow without delay and tick 4 waits until 240.
    const auto due = started + timing.period * static_cast<std::int64_t>(ticks);
    // Rounded up, so 0.4 ms left becomes 1 ms and the tick does not run early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - clock().steady_now());
    // The callback holds a shared_ptr to the loop, which keeps it alive between ticks.
    wait_then(*timing.timer, std::max(left, std::chrono::milliseconds(0)), [self = shared_from_this()] { self->tick(); });
  }

  void tick() {
    if (!current()) {
      log_info(log_target, "[UserRefresh] User info refresh task stopped");
      return;
    }
    log_debug(log_target, "[RefreshTask] Refreshing user info...");
    // Without this, build_user_info could answer from a still fresh entry instead of asking the
    // panel.
    response_cache().invalidate(CacheKey::user_info());
    auto info = build_user_info(session);
    if (info) {
      // Checked again because a stop or sign-out may have come during the fetch.
      if (current()) {
        emit_global("user_info_updated", json_to_text(user_info_json(*info)));
        log_debug(log_target, "[UserRefresh] User info refreshed");
      }
    } else {
      log_warn(log_target, "[UserRefresh] Failed to refresh user info: " + info.error());
      log_warn(log_target, "[RefreshTask] Failed to refresh user info: " + info.error());
    }
    if (!current()) {
      log_info(log_target, "[UserRefresh] User info refresh task stopped");
      return;
    }
    wait_next_tick();
  }
};

}  // namespace

void set_user_refresh_timing(UserRefreshTiming timing) {
  std::lock_guard lock(timing_mutex);
  timing_in_force = std::move(timing);
}

void start_user_refresh() {
  if (running.exchange(true)) {
    log_warn(log_target, "[UserRefresh] Already running, skip start");
    return;
  }
  auto loop = std::make_shared<Loop>();
  loop->number = loop_generation.fetch_add(1) + 1;
  loop->session = current_session_generation();
  {
    std::lock_guard lock(timing_mutex);
    // Copied, so later changes to the timing apply from the next start only.
    loop->timing = timing_in_force;
  }
  if (!loop->timing.timer) loop->timing.timer = runtime_loop_timer();
  log_info(log_target, "[UserRefresh] Starting user info refresh task (interval: " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(loop->timing.period).count()) +
                           "s)");
  loop->started = loop->clock().steady_now();
  loop->wait_next_tick();
}

void stop_user_refresh_task() {
  running.store(false);
  log_info(log_target, "[UserRefresh] Stop signal sent");
}

bool user_refresh_running() { return running.load(); }

}  // namespace pelio
