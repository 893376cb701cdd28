#pragma once
// The core-status event the web UI listens to ("core-status-change"), and emit_core_status,
// through which the core commands report the state they left the core in. What they report is
// also what the status emitter compares each health check with, so a stop through the
// commands is not taken for a crash.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace pelio {

class AppHandle;

struct StatusEvent {
  bool core_running = false;                // coreRunning
  bool connected = false;                   // connected: always equal to core_running
  std::optional<std::string> current_node;  // currentNode: always null
  std::optional<std::int32_t> latency;      // latency: always null
  std::string mode = "rule";                // mode: always "rule"
  std::int64_t timestamp = 0;               // timestamp, Unix milliseconds

  // The record for a core state, stamped now.
  static StatusEvent for_state(bool running);
};

// {"coreRunning":..,"connected":..,"currentNode":..,"latency":..,"mode":..,"timestamp":..}
std::string status_event_json(const StatusEvent& event);
// StatusEvent { core_running: true, connected: true, current_node: None, ... }: for log lines.
std::string status_event_debug(const StatusEvent& event);

// Sends "core-status-change" with the record; the error is why it could not be sent.
std::expected<void, std::string> emit_status_event(AppHandle* handle, const StatusEvent& event);

// Emits core-status-change with coreRunning = connected = `running` and stores `running` as the
// status emitter's last reported core state. Never fails (a failed emit is logged).
void emit_core_status(AppHandle& handle, bool running);

// The status emitter's last reported core state (false before anything was reported).
bool status_emitter_last_core_state();
void set_status_emitter_last_core_state(bool running);

}  // namespace pelio
