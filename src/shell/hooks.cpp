#include "shell/hooks.h"

#include <nlohmann/json.hpp>

#include "core/manager.h"
#include "geoip/geoip.h"
#include "utils/log.h"

namespace pelio {
namespace {

void absent(std::string_view target, std::string_view what) {
  log_info(target, std::string(what) + " is not part of this build");
}

}  // namespace

GeoIpOpenResult open_geoip_database_hook() { return open_geoip_database(); }

void start_network_monitor_hook(std::shared_ptr<AppHandle>) {
  absent("pelio_lib::system::network_monitor", "[NetworkMonitor] Network monitor");
}

ShutdownSteps default_shutdown_steps() {
  ShutdownSteps steps;
  steps.stop_proxy_guard = [] { absent("pelio_lib::system::proxy", "[ProxyGuard] ProxyGuard"); };
  steps.clear_system_proxy = [] { absent("pelio_lib::system::proxy", "System proxy control"); };
  steps.core_in_service_mode = [] { return core_manager().get_status().service_mode; };
  steps.disable_tun_through_controller = [] {
    if (auto patched = core_manager().get_api().patch_configs_json({{"tun", {{"enable", false}}}}); !patched) {
      log_warn("pelio_lib::core::manager", "Failed to disable TUN via API: " + patched.error().message_text());
    }
  };
  steps.send_service_stop = [] {};
  steps.query_service_status = []() -> std::expected<std::string, std::string> {
    return std::unexpected("helper service client is not part of this build");
  };
  steps.stop_core = [] { (void)core_manager().stop(); };
  return steps;
}

}  // namespace pelio
