#include "shell/setup.h"


#include "geoip/geoip.h"
#include "pelio/build_settings.h"
#include "shell/shell_host.h"
#include "shell/window_frame.h"
#include "utils/app_handle.h"
#include "utils/debug_text.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib";

}  // namespace

std::filesystem::path choose_log_dir(const std::optional<std::filesystem::path>& handle_data_dir,
                                     const std::optional<std::filesystem::path>& roaming_dir,
                                     const std::optional<std::filesystem::path>& own_data_dir) {
  std::filesystem::path dir;
  if (handle_data_dir) {
    dir = *handle_data_dir / "logs";
  } else if (roaming_dir) {
    dir = *roaming_dir / std::string(build_settings::product_name) / "logs";
  } else {
    dir = "logs";
  }
  if (own_data_dir) dir = *own_data_dir / "logs";
  return dir;
}


void init_geoip_task(const std::function<GeoIpOpenResult()>& open_geoip_database) {
  log_geoip_open_outcome(open_geoip_database(), log_target);
}

void setup_app(ShellHost& host, const StartupServices& services) {
  // 1. The process-wide handle; a slot that is already filled keeps its first value.
  auto handle = host.app_handle();
  if (!global_app_handle()) set_global_app_handle(handle);

  // 2. The main window's frame by the Windows build (the pages draw their own title bar).
  if (host.has_window(main_window_label)) {
    const WindowFrame frame = choose_window_frame(services.windows_build());
    host.set_decorations(main_window_label, frame.decorations);
    host.set_shadow(main_window_label, frame.shadow);
    log_info(log_target, frame.log_line);
  }
  // 3.
  if (host.has_window(main_window_label)) {
    log_info(log_target, "Custom titlebar enabled (decorations disabled via config)");
  }

  // 4. The log folder and the logger.
  const auto own_data_dir = host.app_data_dir();
  const auto handle_data_dir = global_app_handle() ? services.handle_data_dir() : std::nullopt;
  const auto log_dir = choose_log_dir(handle_data_dir, services.roaming_dir(), own_data_dir);
  const LoggerConfig config{LogLevel::Info, log_dir, false, true};
  services.write_stderr("Logger initialized, log_dir: " + path_debug_text(log_dir) + "\n");
  if (auto logger = services.init_logger(config); !logger) {
    services.write_stderr("Failed to initialize logger: " + logger.error().message_text() + "\n");
  }

  // 5. The start lines, now that they reach the file.
  log_info(log_target, std::string(build_settings::product_name) + " starting...");
  log_info(log_target, "Global AppHandle initialized");

  // 5a. What an earlier run left switched on (the system proxy pointed at a core that no longer
  // runs) is taken back now, before any page can ask what is on: the pages' calls wait for the
  // event loop, which runs once this sequence has returned.
  if (services.undo_left_changes) services.undo_left_changes();

  // 6. The country database, in the background.
  services.spawn_detached([open = services.open_geoip_database] { init_geoip_task(open); });

  // 7. The tray, where the front door has one.
  if (!services.init_tray) {
    // headless: nothing to show
  } else if (auto tray = services.init_tray(); !tray) {
    log_error(log_target, "Failed to initialize system tray: " + tray.error());
  }

  // 8. The main window. Started for the tray, it waits there where the desktop shows the icon;
  // where it shows none, nothing else could bring the window back, so it is shown as ever.
  if (host.has_window(main_window_label)) {
    if (services.start_minimized && host.hides_to_tray()) {
      log_info(log_target, "Main window kept in the tray (started minimized)");
    } else {
      if (services.start_minimized) log_info(log_target, "Started minimized with no tray to hide in");
      host.show(main_window_label);
      host.focus(main_window_label);
      log_info(log_target, "Main window shown");
    }
  }

  // 9. The network monitor, in the background.
  services.spawn_detached([start = services.start_network_monitor, handle] {
    start(handle);
    log_info(log_target, "Network monitor started");
  });
}

}  // namespace pelio
