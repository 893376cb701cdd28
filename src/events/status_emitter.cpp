#include "events/status_emitter.h"

#include <nlohmann/json.hpp>

#include "core/api.h"
#include "core/manager.h"
#include "events/event_names.h"
#include "events/status_event.h"
#include "utils/json_text.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr StreamNames names{"pelio_lib::events::status", "Status"};
constexpr std::uint32_t restart_attempt_limit = 3;

void send_ignoring_failure(AppHandle* handle, bool running) {
  (void)emit_status_event(handle, StatusEvent::for_state(running));
}

// The core was seen running and no longer answers. A core that the user stopped meanwhile
// (stop_core stops the core before it reports, so a poll in between finds it gone while it is
// still reported running) is not a crash: the manager then counts a stop since the core was
// reported running, and nothing is restarted behind the user's back. The count is compared once
// here and again under the manager's lifecycle lock, where a stop that is under way has
// finished. Any other loss is a crash, whatever the manager's mode: a core the manager does not
// hold (started before this client, or its child lost) is reported down and started again.
void recover_lost_core(AppHandle* handle, StatusState& state, std::uint64_t stops_seen) {
  const auto stopped_on_request = [] { log_debug(names.target, "[StatusEmitter] Core was stopped; no auto-restart"); };
  if (core_manager().stop_count() != stops_seen) return stopped_on_request();
  log_warn(names.target, "[StatusEmitter] Core crashed! Attempting auto-restart...");
  send_ignoring_failure(handle, false);

  auto restarted = [&]() -> Result<bool> {
    auto core = find_mihomo_binary();
    if (!core) return fail(std::move(core.error()));
    auto config = get_config_path();
    if (!config) return fail(std::move(config.error()));
    return core_manager().try_restart_unless_stopped(*core, *config, restart_attempt_limit, stops_seen);
  }();
  if (!restarted) {
    log_error(names.target, "[StatusEmitter] Core auto-restart failed: " + restarted.error().message_text());
    return;
  }
  if (!*restarted) return stopped_on_request();
  log_info(names.target, "[StatusEmitter] Core auto-restarted successfully");
  send_ignoring_failure(handle, true);
  // The restart's own stop counted; the restarted core is reported running from here on.
  const std::uint64_t stops = core_manager().stop_count();
  std::unique_lock guard(state.lock);
  state.last_core_running = true;
  state.stops_when_reported_running = stops;
}

// One poll; false when the stream was found stopped.
bool status_poll(AppHandle* handle, const CoreApi& api, StatusState& state) {
  {
    std::shared_lock guard(state.lock);
    if (!state.running) return false;
  }
  const bool alive = api.health_check().has_value();
  const auto snapshot = api.fetch_connections();

  enum class Change { None, CameUp, Lost } change = Change::None;
  std::uint64_t stops_seen = 0;
  {
    std::unique_lock guard(state.lock);
    if (alive != state.last_core_running) {
      state.last_core_running = alive;
      change = alive ? Change::CameUp : Change::Lost;
      if (alive) state.stops_when_reported_running = core_manager().stop_count();
    }
    stops_seen = state.stops_when_reported_running;
  }
  if (change == Change::CameUp) {
    const StatusEvent event = StatusEvent::for_state(true);
    log_debug(names.target, "Core status changed, emitting event: " + status_event_debug(event));
    if (auto sent = emit_status_event(handle, event); !sent) {
      log_warn(names.target, "Failed to emit core status change event: " + sent.error());
    }
  } else if (change == Change::Lost) {
    recover_lost_core(handle, state, stops_seen);
  }

  if (snapshot) {
    const std::uint64_t count = snapshot->connections ? snapshot->connections->size() : 0;
    std::unique_lock guard(state.lock);
    if (count != state.last_connection_count) {
      auto sent = emit_event(handle, events::connection_change,
                             connection_change_json(count, snapshot->upload_total, snapshot->download_total));
      if (!sent) log_warn(names.target, "Failed to emit connection change event: " + sent.error());
      state.last_connection_count = count;
    }
  }
  return true;
}

}  // namespace

StatusEmitter& status_emitter() {
  static StatusEmitter* instance = new StatusEmitter();  // lives until the process ends
  return *instance;
}

std::string connection_change_json(std::uint64_t active_count, std::uint64_t upload_total,
                                   std::uint64_t download_total) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["active_count"] = active_count;
  value["upload_total"] = upload_total;
  value["download_total"] = download_total;
  return json_to_text(value);
}

void start_status_emitter(std::shared_ptr<AppHandle> handle) {
  StatusEmitter& emitter = status_emitter();
  start_emitter(*emitter.state, emitter.stop, names,
                [&emitter, handle = std::move(handle)](EmitterConfig config, StopReceiver stop) {
                  auto api = std::make_shared<const CoreApi>(config.api_base_url, config.api_secret);
                  run_polling_loop(polling_interval(config), std::move(stop), names,
                                   [handle, api, state = emitter.state] { return status_poll(handle.get(), *api, *state); });
                });
}

void stop_status_emitter() {
  StatusEmitter& emitter = status_emitter();
  stop_emitter(*emitter.state, emitter.stop, names);
}

}  // namespace pelio
