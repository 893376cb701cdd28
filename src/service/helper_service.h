#pragma once
// Management of the helper service from the client: find its program, install and uninstall it
// through the program's own "install" and "uninstall", start, stop and query it through the
// system's service manager, behind the elevation prompt when the client is not privileged.
//
// Every operation is synchronous and may wait without a time limit for the user's answer to the
// prompt: callers on the command runtime run them on the blocking pool.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "utils/app_error.h"

namespace pelio {

namespace platform {
class Elevation;
class ServiceManager;
}  // namespace platform

// The helper service's state as the client sees it.
enum class ServiceState : std::uint8_t { NotInstalled, Stopped, Running, Starting };

// "NotInstalled", "Stopped", "Running", "Starting".
std::string_view service_state_name(ServiceState state);

// What the operations talk to. Production uses the system's; tests put fakes in.
struct HelperServiceTools {
  std::shared_ptr<platform::ServiceManager> manager;
  std::shared_ptr<platform::Elevation> elevation;
  // The folder of the client's own program, where the service program is looked for; none:
  // the running program's folder.
  std::optional<std::filesystem::path> program_folder;
};

// The process-wide tools (the system's, made on first use), and their replacement for tests.
HelperServiceTools helper_service_tools();
void set_helper_service_tools(HelperServiceTools tools);

// The service program beside the client's program, else in its "sidecar" folder.
std::optional<std::filesystem::path> find_helper_service_exe(const HelperServiceTools& tools = helper_service_tools());

// Never fails: whatever cannot be read is NotInstalled.
ServiceState query_helper_service(const HelperServiceTools& tools = helper_service_tools());

// Each fails with a plain error text; a refused prompt's text ends with
// elevation_cancelled_suffix (service/elevation_refusal.h).
TextResult<void> start_helper_service(const HelperServiceTools& tools = helper_service_tools());
TextResult<void> stop_helper_service(const HelperServiceTools& tools = helper_service_tools());
TextResult<void> install_helper_service(const HelperServiceTools& tools = helper_service_tools());
TextResult<void> uninstall_helper_service(const HelperServiceTools& tools = helper_service_tools());

}  // namespace pelio
