#pragma once
// The shared application state handed by the dispatcher to the commands that ask for it.
// Each part has its own read-write lock; no code holds two of them at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace pelio {

// The in-app browser's part of the state. The browser subsystem owns what these records mean;
// here they are only created with their defaults.
struct BrowserConfig {
  std::string proxy_host = "127.0.0.1";
  std::uint16_t proxy_port = 7890;
  double window_width = 420.0;
  double window_height = 650.0;
  bool devtools = false;
  std::optional<std::string> user_agent;
  std::string window_title;  // the product text followed by " Browser"
};

enum class BrowserStatus { Idle };

struct BrowserSessionRecords {
  std::optional<std::string> current_session;  // the browser subsystem replaces these with its records
  std::vector<std::string> sessions;
  std::vector<std::string> history;
};

struct BrowserState {
  BrowserState();
  mutable std::shared_mutex config_lock;
  BrowserConfig config;
  mutable std::shared_mutex status_lock;
  BrowserStatus status = BrowserStatus::Idle;
  mutable std::shared_mutex label_lock;
  std::optional<std::string> window_label;
  mutable std::shared_mutex session_lock;
  BrowserSessionRecords session;
};

struct TrafficStats {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t upload_speed = 0;
  std::uint64_t download_speed = 0;
};

class AppState {
 public:
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  BrowserState browser;

  bool connected() const;
  // Stores the flag and logs "App state updated: connected = true|false".
  void set_connected(bool value);

  TrafficStats traffic() const;

 private:
  mutable std::shared_mutex connected_lock_;
  bool connected_ = false;
  mutable std::shared_mutex traffic_lock_;
  TrafficStats traffic_;
};

// The core's status record and its two text forms.
enum class CoreMode { Service, Sidecar, NotRunning };

struct CoreStatus {
  bool running = false;
  CoreMode mode = CoreMode::NotRunning;
  std::optional<std::string> version;
  std::optional<std::uint64_t> uptime;
  bool service_mode = false;
};

const char* core_mode_name(CoreMode mode);
// {"running":..,"mode":..,"version":..,"uptime":..,"service_mode":..}, compact.
std::string core_status_to_value(const CoreStatus& status);
// CoreStatus { running: .., mode: .., version: .., uptime: .., service_mode: .. }
std::string core_status_debug(const CoreStatus& status);

}  // namespace pelio
