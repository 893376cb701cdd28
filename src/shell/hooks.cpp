#include "shell/hooks.h"

#include "utils/log.h"

namespace pelio {
namespace {

void absent(std::string_view target, std::string_view what) {
  log_info(target, std::string(what) + " is not part of this build");
}

}  // namespace

GeoIpOpenResult open_geoip_database_hook() {
  absent("pelio_lib::utils::geoip", "[GeoIP] Country database support");
  return false;
}

void start_network_monitor_hook(std::shared_ptr<AppHandle>) {
  absent("pelio_lib::system::network_monitor", "[NetworkMonitor] Network monitor");
}

ShutdownSteps default_shutdown_steps() {
  ShutdownSteps steps;
  steps.stop_proxy_guard = [] { absent("pelio_lib::system::proxy", "[ProxyGuard] ProxyGuard"); };
  steps.clear_system_proxy = [] { absent("pelio_lib::system::proxy", "System proxy control"); };
  // Without a core manager no core was started by this process.
  steps.core_in_service_mode = [] { return false; };
  steps.disable_tun_through_controller = [] {};
  steps.send_service_stop = [] {};
  steps.query_service_status = []() -> std::expected<std::string, std::string> {
    return std::unexpected("helper service client is not part of this build");
  };
  steps.stop_core = [] { absent("pelio_lib::core::manager", "Core manager"); };
  return steps;
}

}  // namespace pelio
