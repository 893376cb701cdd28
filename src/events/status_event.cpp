#include "events/status_event.h"

#include <atomic>
#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

#include "events/event_names.h"
#include "utils/app_handle.h"
#include "utils/json_text.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view kTarget = "pelio_lib::events::status";

std::atomic<bool>& last_core_state() {
  static std::atomic<bool> state{false};
  return state;
}

std::string optional_debug(const std::optional<std::string>& value) {
  return value ? "Some(" + json_quote(*value) + ")" : std::string("None");
}

}  // namespace

std::string status_event_json(const StatusEvent& event) {
  nlohmann::ordered_json value;
  value["coreRunning"] = event.core_running;
  value["connected"] = event.connected;
  value["currentNode"] = event.current_node ? nlohmann::ordered_json(*event.current_node) : nlohmann::ordered_json(nullptr);
  value["latency"] = event.latency ? nlohmann::ordered_json(*event.latency) : nlohmann::ordered_json(nullptr);
  value["mode"] = event.mode;
  value["timestamp"] = event.timestamp;
  return json_to_text(value);
}

std::string status_event_debug(const StatusEvent& event) {
  std::string out = "StatusEvent { core_running: ";
  out += event.core_running ? "true" : "false";
  out += ", connected: ";
  out += event.connected ? "true" : "false";
  out += ", current_node: " + optional_debug(event.current_node);
  out += ", latency: ";
  out += event.latency ? "Some(" + std::to_string(*event.latency) + ")" : std::string("None");
  out += ", mode: " + json_quote(event.mode);
  out += ", timestamp: " + std::to_string(event.timestamp) + " }";
  return out;
}

void emit_core_status(AppHandle& handle, bool running) {
  StatusEvent event;
  event.core_running = running;
  event.connected = running;
  event.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  log_info(kTarget, "Emitting core status event: " + status_event_debug(event));
  try {
    handle.emit(events::core_status_change, status_event_json(event));
  } catch (const std::exception& e) {
    log_warn(kTarget, std::string("Failed to emit core status event: ") + e.what());
  }
  set_status_emitter_last_core_state(running);
}

bool status_emitter_last_core_state() { return last_core_state().load(); }
void set_status_emitter_last_core_state(bool running) { last_core_state().store(running); }

}  // namespace pelio
