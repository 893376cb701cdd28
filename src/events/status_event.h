#pragma once
// The core-status event the web UI listens to, and the status emitter's memory of the last core
// state it reported (its polling compares each health check with it to notice a crash).

#include <cstdint>
#include <optional>
#include <string>

namespace pelio {

class AppHandle;

struct StatusEvent {
  bool core_running = false;                // coreRunning
  bool connected = false;                   // connected
  std::optional<std::string> current_node;  // currentNode
  std::optional<std::uint32_t> latency;     // latency
  std::string mode = "rule";                // mode
  std::int64_t timestamp = 0;               // timestamp, Unix milliseconds
};

// {"coreRunning":..,"connected":..,"currentNode":..,"latency":..,"mode":..,"timestamp":..}
std::string status_event_json(const StatusEvent& event);
std::string status_event_debug(const StatusEvent& event);

// Emits core-status-change with coreRunning = connected = `running` and stores `running` as the
// status emitter's last seen core state. Never fails (a failed emit is logged).
void emit_core_status(AppHandle& handle, bool running);

// The status emitter's last seen core state (false before anything was reported).
bool status_emitter_last_core_state();
void set_status_emitter_last_core_state(bool running);

}  // namespace pelio
