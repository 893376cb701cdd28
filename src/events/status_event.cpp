/*
 * Builds the record of the core's state, turns it into JSON for the page or a line for the log,
 * and sends it. emit_core_status ties these together: it builds, logs and sends the record, then
 * stores the state in the status emitter's shared state under that state's lock. The stored state
 * and the stop count beside it are what a later loss of the core is judged against.
 */
#include "events/status_event.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/manager.h"
#include "events/emitter.h"
#include "events/event_names.h"
#include "events/status_emitter.h"
#include "utils/json_text.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::events::status";

template <typename T, typename F>
std::string optional_debug(const std::optional<T>& value, F&& show) {
  return value ? "Some(" + show(*value) + ")" : std::string("None");
}

}  // namespace

StatusEvent StatusEvent::for_state(bool running) {
  StatusEvent event;
  event.core_running = running;
  event.connected = running;
  event.timestamp = unix_millis_now();
  return event;
}

std::string status_event_json(const StatusEvent& event) {
  // ordered_json keeps the keys in the order they are added here; plain json would sort them by
  // name.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["coreRunning"] = event.core_running;
  value["connected"] = event.connected;
  value["currentNode"] = event.current_node ? nlohmann::ordered_json(*event.current_node) : nlohmann::ordered_json(nullptr);
  value["latency"] = event.latency ? nlohmann::ordered_json(*event.latency) : nlohmann::ordered_json(nullptr);
  value["mode"] = event.mode;
  value["timestamp"] = event.timestamp;
  return json_to_text(value);
}

std::string status_event_debug(const StatusEvent& event) {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return "StatusEvent { core_running: " + flag(event.core_running) + ", connected: " + flag(event.connected) +
         ", current_node: " + optional_debug(event.current_node, [](const std::string& s) { return json_quote(s); }) +
         ", latency: " + optional_debug(event.latency, [](std::int32_t v) { return std::to_string(v); }) +
         ", mode: " + json_quote(event.mode) + ", timestamp: " + std::to_string(event.timestamp) + " }";
}

std::expected<void, std::string> emit_status_event(AppHandle* handle, const StatusEvent& event) {
  return emit_event(handle, events::core_status_change, status_event_json(event));
}

void emit_core_status(AppHandle& handle, bool running) {
  const StatusEvent event = StatusEvent::for_state(running);
  log_info(log_target, "Emitting core status event: " + status_event_debug(event));
  if (auto sent = emit_status_event(&handle, event); !sent) {
    log_warn(log_target, "Failed to emit core status event: " + sent.error());
  }
  // Stored even when the send failed: the value tells what state the core was left in, not whether
  // the page heard of it.
  set_status_emitter_last_core_state(running);
}

bool status_emitter_last_core_state() {
  auto& state = *status_emitter().state;
  std::shared_lock guard(state.lock);
  return state.last_core_running;
}

void set_status_emitter_last_core_state(bool running) {
  auto& state = *status_emitter().state;
  // Read before the lock is taken, so the core manager is not called with it held.
  const std::uint64_t stops = core_manager().stop_count();
  std::unique_lock guard(state.lock);
  state.last_core_running = running;
  // A report of a stopped core keeps the old count: running reported at count 4, then a stop
  // making it 5, still shows 5 > 4.
  if (running) state.stops_when_reported_running = stops;
}

}  // namespace pelio
