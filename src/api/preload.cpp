/*
 * Fills the response cache in the background: a fixed table pairs each cache key with a function
 * that fetches one kind of data and returns it as JSON text, and each row runs as its own runtime
 * task. The session generation read at the start travels with each task to the cache, which
 * decides on it whether to store. A shared State counts the tasks still running, and
 * PreloadRun::wait blocks on that count.
 */
#include "api/preload.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "api/invitations.h"
#include "api/panel_lists.h"
#include "api/response_cache.h"
#include "api/session_generation.h"
#include "auth/credentials.h"
#include "utils/json_text.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace pelio {

struct PreloadRun::State {
  std::mutex lock;
  std::condition_variable changed;
  // Guarded by lock. It is set to the full task count before the first spawn and only counted down
  // after that, so 0 means the run is over.
  int running = 0;

  void task_ended() {
    {
      std::lock_guard guard(lock);
      --running;
    }
    changed.notify_all();
  }
};

bool PreloadRun::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock guard(state_->lock);
  // The condition is tested before sleeping, so a run that has already ended gives true at once;
  // false means the timeout passed with tasks still running.
  return state_->changed.wait_for(guard, timeout, [this] { return state_->running == 0; });
}

namespace {

constexpr std::string_view log_target = "pelio_lib::commands::auth";

// What one task fetched: the text to store and how many items the log line names (none for a
// single record).
struct Loaded {
  std::string text;
  std::optional<std::size_t> items;
};

struct PreloadTask {
  std::string_view name;     // "plans": "[Preload] Loading plans..."
  std::string_view loaded;   // "Plans": "[Preload] Plans loaded (N items)"
  CacheKey key;
  TextResult<Loaded> (*fetch)();
};

// With Fetch as a template argument each instance is a plain function, which fits the pointer in
// PreloadTask::fetch.
template <typename T, TextResult<std::vector<T>> (*Fetch)()>
TextResult<Loaded> fetch_list() {
  auto list = Fetch();
  if (!list) return std::unexpected(list.error());
  return Loaded{serialize_panel_list(*list), list->size()};
}

TextResult<Loaded> fetch_invite_info() {
  auto data = api_fetch_invite_info();
  if (!data) return std::unexpected(data.error());
  return Loaded{json_to_text(invite_data_json(*data)), std::nullopt};
}

const std::vector<PreloadTask>& preload_tasks() {
  // Static because the spawned tasks keep references to these rows after preload_user_data has
  // returned.
  static const std::vector<PreloadTask> tasks{
      {"plans", "Plans", CacheKey::plans(), fetch_list<Plan, api_fetch_plans>},
      {"invite info", "Invite info", CacheKey::invite_info(), fetch_invite_info},
      {"traffic log", "Traffic log", CacheKey::traffic_log(), fetch_list<TrafficLog, api_fetch_traffic_log>},
      {"payment methods", "Payment methods", CacheKey::payment_methods(),
       fetch_list<PaymentMethod, api_fetch_payment_methods>},
      {"orders", "Orders", CacheKey::orders(), fetch_list<OrderDetail, api_fetch_orders>},
  };
  return tasks;
}

void run_task(const PreloadTask& task, std::uint64_t generation) {
  log_debug(log_target, "[Preload] Loading " + std::string(task.name) + "...");
  auto loaded = task.fetch();
  if (!loaded) return;  // the fetch has said what there is to say
  if (!response_cache().set_text_for_session(task.key, std::move(loaded->text), generation)) {
    log_debug(log_target, "[Preload] Session changed, " + std::string(task.name) + " dropped");
    return;
  }
  std::string line = "[Preload] " + std::string(task.loaded) + " loaded";
  if (loaded->items) line += " (" + std::to_string(*loaded->items) + " items)";
  log_info(log_target, line);
}

}  // namespace

std::shared_ptr<PreloadRun> preload_user_data() {
  log_info(log_target, "[Preload] Starting user data preload...");
  // Taken before anything else: a sign-out from here on drops what the tasks fetch.
  const auto generation = current_session_generation();
  if (!load_credentials()) {
    log_warn(log_target, "[Preload] Not logged in, skipping");
    return nullptr;
  }
  auto state = std::make_shared<PreloadRun::State>();
  // Set before any spawn: a quick task would otherwise count down from 0, and wait could take the
  // run for finished.
  state->running = static_cast<int>(preload_tasks().size());
  for (const auto& task : preload_tasks()) {
    // Each task shares ownership of state, so the count outlives a caller that throws the returned
    // pointer away.
    Runtime::instance().spawn([&task, generation, state] {
      run_task(task, generation);
      state->task_ended();
    });
  }
  log_info(log_target, "[Preload] Preload tasks spawned");
  return std::make_shared<PreloadRun>(std::move(state));
}

}  // namespace pelio
