#include "events/status_emitter.h"

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/api.h"
#include "core/manager.h"
#include "events/event_names.h"
#include "events/status_event.h"
#include "utils/app_handle.h"
#include "utils/json_text.h"
#include "utils/percent.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr StreamNames names{"pelio_lib::events::status", "Status"};

void send_ignoring_failure(AppHandle* handle, bool running) {
  (void)emit_status_event(handle, StatusEvent::for_state(running));
}

std::mutex& handler_lock() {
  static std::mutex lock;
  return lock;
}
std::function<void(const CoreGivenUp&)>& given_up_handler() {
  static auto* handler = new std::function<void(const CoreGivenUp&)>();
  return *handler;
}

// How the lost core ended, as the error record the page shows. The helper service does not say
// how its core ended; a sidecar child's exit code or signal and last line are known.
AppError loss_reason(bool service_mode) {
  if (service_mode) return AppError::runtime_plain_a(std::nullopt, "the core run by the helper service stopped answering");
  const auto exit = core_manager().last_exit(std::chrono::milliseconds(1000));
  std::string details;
  std::optional<int> code;
  if (exit) {
    code = exit->code;
    if (exit->signal) details = "signal " + std::to_string(*exit->signal);
    if (!exit->last_line.empty()) details += (details.empty() ? "" : "\n") + exit->last_line;
  }
  return AppError::runtime_plain_a(code, details);
}

// The core is left stopped: the rest of the client is told (system proxy and TUN off), then the
// pages ("core-stopped"), and the stream ends, as it does with the core.
void give_up(AppHandle* handle, const AppError& reason, bool service_mode) {
  log_error(names.target, "[StatusEmitter] Core left stopped: " + reason.message_text() +
                              (reason.details() ? " (" + *reason.details() + ")" : ""));
  // In either mode the manager's stop ends what is left: our child, or through the helper
  // service (STOP) the core it runs and with it the TUN device and its routes.
  (void)core_manager().stop();
  const CoreGivenUp given_up{reason.into_error_text(), service_mode};
  std::function<void(const CoreGivenUp&)> handler;
  {
    std::lock_guard lock(handler_lock());
    handler = given_up_handler();
  }
  if (handler) handler(given_up);
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["error"] = nlohmann::ordered_json::parse(given_up.reason);
  if (auto sent = emit_event(handle, events::core_stopped, json_to_text(payload)); !sent) {
    log_warn(names.target, "Failed to emit core stopped event: " + sent.error());
  }
  stop_status_emitter();
}

// Counts a loss; true when it is one too many within the window.
bool one_crash_too_many(StatusState& state) {
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock guard(state.lock);
  while (!state.crashes.empty() && now - state.crashes.front() > crash_window) state.crashes.pop_front();
  state.crashes.push_back(now);
  return state.crashes.size() >= crash_limit;
}

}  // namespace

void restore_selections_in_core() {
  const CoreApi api = core_manager().get_api();
  for (const auto& selection : core_manager().selections()) {
    nlohmann::json body = nlohmann::json::object();
    body["name"] = selection.proxy;
    const auto reply = api.request(HttpMethod::Put, "/proxies/" + percent_encode(selection.group))
                           .json_body(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                           .send();
    if (!reply || !reply->success()) {
      log_warn(names.target, "[StatusEmitter] Could not choose " + selection.proxy + " in " + selection.group + " again");
    }
  }
}

namespace {

// The core was seen running and no longer answers. A core that the user stopped meanwhile
// (stop_core stops the core before it reports, so a poll in between finds it gone while it is
// still reported running) is not a crash: the manager then counts a stop since the core was
// reported running, and nothing is restarted behind the user's back. The count is compared once
// here and again under the manager's lifecycle lock, where a stop that is under way has
// finished. Any other loss is a crash, whatever the manager's mode: a core the manager does not
// hold (started before this client, or its child lost) is reported down and started again with
// the same configuration and the same choices of node; a core the helper service ran (TUN) is
// started again by the service, as our child it could not open the TUN device. A core lost
// `crash_limit` times within `crash_window`, or one that cannot be started again, is left
// stopped: through the service too, so its routes do not outlive what the screen says.
void recover_lost_core(AppHandle* handle, StatusState& state, std::uint64_t stops_seen) {
  const auto stopped_on_request = [] { log_debug(names.target, "[StatusEmitter] Core was stopped; no auto-restart"); };
  if (core_manager().stop_count() != stops_seen) return stopped_on_request();
  log_warn(names.target, "[StatusEmitter] Core crashed! Attempting auto-restart...");
  send_ignoring_failure(handle, false);
  const bool service_mode = core_manager().mode() == CoreMode::Service;
  if (one_crash_too_many(state)) return give_up(handle, loss_reason(service_mode), service_mode);
  const AppError reason = loss_reason(service_mode);

  auto restarted = [&]() -> Result<bool> {
    // A core the helper service ran is started again by the service, with its rights (TUN).
    if (service_mode) return core_manager().try_restart_in_service_unless_stopped(stops_seen);
    auto core = find_mihomo_binary();
    if (!core) return fail(std::move(core.error()));
    auto config = get_config_path();
    if (!config) return fail(std::move(config.error()));
    return core_manager().try_restart_unless_stopped(*core, *config, std::numeric_limits<std::uint32_t>::max(),
                                                     stops_seen);
  }();
  if (!restarted) {
    log_error(names.target, "[StatusEmitter] Core auto-restart failed: " + restarted.error().message_text());
    return give_up(handle, reason, service_mode);
  }
  if (!*restarted) return stopped_on_request();
  restore_selections_in_core();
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
  {
    // Each run of the stream counts the losses of its own core.
    std::unique_lock guard(emitter.state->lock);
    if (!emitter.state->running) emitter.state->crashes.clear();
  }
  start_emitter(*emitter.state, emitter.stop, names,
                [&emitter, handle = std::move(handle)](EmitterConfig config, StopReceiver stop) {
                  auto controller = std::make_shared<LoopController>(emitter.state, config);
                  run_polling_loop(polling_interval(config), std::move(stop), names,
                                   [handle, controller, state = emitter.state] {
                                     return status_poll(handle.get(), controller->api(), *state);
                                   });
                });
}

void stop_status_emitter() {
  StatusEmitter& emitter = status_emitter();
  stop_emitter(*emitter.state, emitter.stop, names);
}

}  // namespace pelio

namespace pelio {

void set_core_given_up_handler(std::function<void(const CoreGivenUp&)> handler) {
  std::lock_guard lock(handler_lock());
  given_up_handler() = std::move(handler);
}

void run_status_stream_with_core() {
  // A stream that runs keeps the controller it started with: started afresh, it takes the one
  // just published, and the losses of an earlier core do not count against this one.
  stop_status_emitter();
  start_status_emitter(global_app_handle());
}

void stop_status_stream_with_core() { stop_status_emitter(); }

}  // namespace pelio
