/*
 * Keeps the connected flag and the traffic counters behind a read-write lock each, and turns a
 * core status record into two text forms. Readers take a shared lock and get a copy, so a later
 * change never shows in what they hold. The status functions take no lock and work only on the
 * record passed in.
 */
#include "state/app_state.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "browser/browser.h"
#include "utils/log.h"

namespace pelio {

AppState::AppState() : browser(std::make_shared<BrowserState>()) {}

bool AppState::connected() const {
  std::shared_lock lock(connected_lock_);
  return connected_;
}

void AppState::set_connected(bool value) {
  {
    std::unique_lock lock(connected_lock_);
    connected_ = value;
  }
  // Logged once the inner scope has released the lock, so a slow log write does not hold up
  // readers of the flag.
  log_info("pelio_lib::state", value ? "App state updated: connected = true" : "App state updated: connected = false");
}

TrafficStats AppState::traffic() const {
  std::shared_lock lock(traffic_lock_);
  return traffic_;
}

const char* core_mode_name(CoreMode mode) {
  switch (mode) {
    case CoreMode::Service: return "Service";
    case CoreMode::Sidecar: return "Sidecar";
    case CoreMode::NotRunning: return "NotRunning";
  }
  // Reached only by a value outside the three enumerators, such as a cast integer; the function
  // would otherwise end without returning.
  return "NotRunning";
}

std::string core_status_to_value(const CoreStatus& status) {
  nlohmann::ordered_json value;
  value["running"] = status.running;
  value["mode"] = core_mode_name(status.mode);
  // An unset version or uptime becomes null, so the object has the same five keys for every
  // status.
  value["version"] = status.version ? nlohmann::ordered_json(*status.version) : nlohmann::ordered_json(nullptr);
  value["uptime"] = status.uptime ? nlohmann::ordered_json(*status.uptime) : nlohmann::ordered_json(nullptr);
  value["service_mode"] = status.service_mode;
  // Invalid UTF-8 in the version text is written as U+FFFD; the default handler would throw
  // instead.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string core_status_debug(const CoreStatus& status) {
  std::string out = "CoreStatus { running: ";
  out += status.running ? "true" : "false";
  out += ", mode: ";
  out += core_mode_name(status.mode);
  out += ", version: ";
  out += status.version ? "Some(\"" + *status.version + "\")" : std::string("None");
  out += ", uptime: ";
  out += status.uptime ? "Some(" + std::to_string(*status.uptime) + ")" : std::string("None");
  out += ", service_mode: ";
  out += status.service_mode ? "true" : "false";
  out += " }";
  return out;
}

}  // namespace pelio
