#pragma once
// The names of the events the back end emits, and the table that tells the web UI which is which.

#include <string_view>

namespace pelio::events {
inline constexpr std::string_view traffic_update = "traffic-update";
inline constexpr std::string_view core_status_change = "core-status-change";
inline constexpr std::string_view connection_change = "connection-change";
inline constexpr std::string_view error_occurred = "error-occurred";
inline constexpr std::string_view log_message = "log-message";
inline constexpr std::string_view window_visibility = "window-visibility";
inline constexpr std::string_view tun_status_changed = "tun-status-changed";
// The crash recovery left the core stopped: {"error": the error record}.
inline constexpr std::string_view core_stopped = "core-stopped";
// A running delay test: {"done", "total"} nodes.
inline constexpr std::string_view delay_test_progress = "delay-test-progress";
}  // namespace pelio::events

namespace pelio {
// {"trafficUpdate":"traffic-update", ...}: the web UI's names to the emitted names.
std::string_view event_names_json();
}  // namespace pelio
