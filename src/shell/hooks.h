#pragma once
// Where start-up and shutdown reach into the other subsystems. Each hook below calls the
// subsystem's operation once that subsystem is part of the build; until then it logs that the
// piece is absent and answers as "nothing there".

#include <memory>
#include <string>

#include "shell/setup.h"
#include "shell/shutdown.h"

namespace pelio {

class AppHandle;

// Opens the country database (`open_geoip_database`).
GeoIpOpenResult open_geoip_database_hook();

// Starts the network-change monitor (`start_network_monitor`).
void start_network_monitor_hook(std::shared_ptr<AppHandle> app);

// The start-up services both front doors share: the real folders, logger, country database,
// network monitor and runtime. No tray: the desktop adds its own.
StartupServices default_startup_services();

// The clean-up's calls: `stop_proxy_guard`, `clear_system_proxy`, the core manager's
// `get_status`/`get_api`/`stop`, the controller's `patch_configs_json`, the helper service's
// `send_stop` and `query_status`.
ShutdownSteps default_shutdown_steps();

// The entry document's first-screen mark: the layout the pages will choose ("desktop") while no
// credentials are saved (what `has_credentials` answers), nothing once someone is signed in.
std::string first_screen_layout_hook();

// Points the diagnostic commands at the real system, proxy and core reports.
void install_diagnostic_sources();

}  // namespace pelio
