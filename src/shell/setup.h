#pragma once
// The setup sequence: runs once on the event-loop thread when the application and its main
// window exist, before the first window, tray or command event. Every step that can fail
// reports and lets the next one run; the sequence itself always succeeds.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/logger.h"

namespace pelio {

class AppHandle;
class ShellHost;

// The three outcomes of opening the country database: loaded (true), no database file
// (false), or the failure's text.
using GeoIpOpenResult = std::expected<bool, std::string>;

// What setup calls of other subsystems and of the system. Each hook is required but the
// tray's, which a front door without a window (--serve) leaves empty; the front doors wire the
// real ones (see hooks.h), tests wire fakes.
struct StartupServices {
  std::function<std::optional<std::uint32_t>()> windows_build;
  // The data folder as the folder functions resolve it through the global handle.
  std::function<std::optional<std::filesystem::path>()> handle_data_dir;
  // The user's roaming application-data folder.
  std::function<std::optional<std::filesystem::path>()> roaming_dir;
  std::function<Result<void>(const LoggerConfig&)> init_logger;
  std::function<std::expected<void, std::string>()> init_tray;
  std::function<GeoIpOpenResult()> open_geoip_database;
  std::function<void(std::shared_ptr<AppHandle>)> start_network_monitor;
  // Starts a task that nobody waits for.
  std::function<void(std::function<void()>)> spawn_detached;
  std::function<void(std::string_view)> write_stderr;
  // Takes back what an earlier run left switched on (system/left_changes.h); empty: nothing.
  std::function<void()> undo_left_changes;
  // The program was started for the tray (the log-on entry's "--minimized"): the main window
  // then stays hidden where the tray shows the icon.
  bool start_minimized = false;
};

// The log folder: the data folder's "logs" through the global handle, else the roaming folder's
// "Pelio/logs", else "logs" under the current folder; the framework's own data folder, when it
// resolves, takes precedence over all of them.
std::filesystem::path choose_log_dir(const std::optional<std::filesystem::path>& handle_data_dir,
                                     const std::optional<std::filesystem::path>& roaming_dir,
                                     const std::optional<std::filesystem::path>& own_data_dir);

void setup_app(ShellHost& host, const StartupServices& services);

// The detached start-up task that opens the country database once and logs the outcome.
void init_geoip_task(const std::function<GeoIpOpenResult()>& open_geoip_database);

}  // namespace pelio
