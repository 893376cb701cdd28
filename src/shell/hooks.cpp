#include "shell/hooks.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "api/account.h"
#include "core/manager.h"
#include "diagnostics/diagnostics.h"
#include "geoip/geoip.h"
#include "service/ipc_client.h"
#include "state/file.h"
#include "system/left_changes.h"
#include "system/network_monitor.h"
#include "system/platform_info.h"
#include "system/proxy_status.h"
#include "system/proxy_guard.h"
#include "system/system_proxy.h"
#include "platform/folders.h"
#include "platform/os_info.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/logger.h"
#include "utils/private_file.h"
#include "utils/runtime.h"

namespace pelio {

GeoIpOpenResult open_geoip_database_hook() { return open_geoip_database(); }

void start_network_monitor_hook(std::shared_ptr<AppHandle> app) { start_network_monitor(std::move(app)); }

StartupServices default_startup_services() {
  StartupServices services;
  services.windows_build = [] { return platform::windows_build_number(); };
  // The path alone: the logger walks from the data folder down itself, so a refused data folder
  // is refused (and named on the screen) there, and no other folder takes the day log instead.
  services.handle_data_dir = []() -> std::optional<std::filesystem::path> { return unchecked_app_data_dir(); };
  services.roaming_dir = platform::user_data_folder;
  services.init_logger = [](const LoggerConfig& config) {
    // The log folder's own folder is the client's data folder (the sign-in, the subscription,
    // the logs): the user's alone from the first start, made so when missing and narrowed when
    // an earlier start or the web view made it wider. A failure shows as the logger's own.
    if (config.log_dir.has_parent_path()) (void)create_private_folder(config.log_dir.parent_path());
    return init_logger(config);
  };
  services.undo_left_changes = [] { undo_left_changes(); };
  services.open_geoip_database = open_geoip_database_hook;
  services.start_network_monitor = start_network_monitor_hook;
  services.spawn_detached = [](std::function<void()> task) { Runtime::instance().spawn(std::move(task)); };
  services.write_stderr = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return services;
}

ShutdownSteps default_shutdown_steps() {
  ShutdownSteps steps;
  steps.stop_proxy_guard = [] { stop_proxy_guard(); };
  steps.clear_system_proxy = [] {
    if (auto cleared = clear_system_proxy(); !cleared) {
      log_warn("pelio_lib::system::proxy", cleared.error().message_text());
    }
  };
  steps.core_in_service_mode = [] { return core_manager().get_status().service_mode; };
  steps.disable_tun_through_controller = [] {
    if (auto patched = core_manager().get_api().patch_configs_json({{"tun", {{"enable", false}}}}); !patched) {
      log_warn("pelio_lib::core::manager", "Failed to disable TUN via API: " + patched.error().message_text());
    }
  };
  // The manager's stop is not used in Service mode at exit: STOP goes straight to the service,
  // whose STATUS then confirms that the core is gone.
  steps.send_service_stop = [] {
    if (auto stopped = ServiceIpcClient().send_stop(); !stopped) {
      log_warn("pelio_lib::core::manager", "Failed to stop core via service: " + stopped.error());
    } else if (auto noted = mark_modification_restored(service_core_change); !noted) {
      log_warn("pelio_lib::core::manager", "Failed to record the helper service's core as stopped: " +
                                               noted.error().message_text());
    }
  };
  steps.query_service_status = []() -> std::expected<std::string, std::string> {
    return ServiceIpcClient().query_status();
  };
  steps.stop_core = [] { (void)core_manager().stop(); };
  steps.record_clean_end = [] {
    if (auto marked = mark_clean_shutdown(); !marked) log_warn("pelio_lib", marked.error().message_text());
  };
  return steps;
}

std::string first_screen_layout_hook() {
  if (has_credentials()) return {};
  return platform_info_json().value("platform", std::string());
}

void install_diagnostic_sources() {
  DiagnosticSources& sources = diagnostic_sources();
  sources.system_info = [] { return TextResult<nlohmann::ordered_json>(system_info_json(collect_system_info())); };
  sources.proxy_status = [] { return TextResult<nlohmann::ordered_json>(to_json(collect_proxy_status())); };
  sources.core_status = [] {
    const CoreStatus status = core_manager().get_status();
    return CoreSummary{status.version, status.uptime};
  };
}

}  // namespace pelio
