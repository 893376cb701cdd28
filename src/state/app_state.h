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

// The in-app browser's state (browser/browser.h): created with its defaults when the state is
// built and reached through this shared reference.
class BrowserState;

struct TrafficStats {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t upload_speed = 0;
  std::uint64_t download_speed = 0;
};

class AppState {
 public:
  AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::shared_ptr<BrowserState> browser;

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
