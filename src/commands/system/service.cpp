// The helper service's commands: install, uninstall, start, stop and status. The operations
// wait for external programs and, without privileges, for the user's answer to the elevation
// prompt (no time limit), so they run on the blocking pool, not on the command workers.

#include <nlohmann/json.hpp>

#include "lib/command.h"
#include "service/helper_service.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::commands::service";

using Operation = TextResult<void> (*)(const HelperServiceTools&);

// Logs `before`, runs the operation on the blocking pool, logs `after` on success; a failure
// rejects the call with the operation's text.
CommandResult run_operation(std::string_view before, Operation operation, std::string_view after) {
  log_info(log_target, before);
  const auto done = Runtime::instance().run_blocking([operation] { return operation(helper_service_tools()); });
  if (!done) return reject_text(done.error());
  log_info(log_target, after);
  return Json(nullptr);
}

CommandResult install_service(const CommandCall&) {
  return run_operation("Installing pelio service...", install_helper_service, "Service installed successfully");
}

CommandResult uninstall_service(const CommandCall&) {
  return run_operation("Uninstalling pelio service...", uninstall_helper_service, "Service uninstalled successfully");
}

CommandResult start_service(const CommandCall&) {
  return run_operation("Starting pelio service...", start_helper_service, "Service started");
}

CommandResult stop_service(const CommandCall&) {
  return run_operation("Stopping pelio service...", stop_helper_service, "Service stopped");
}

CommandResult get_service_status(const CommandCall&) {
  const ServiceState state = Runtime::instance().run_blocking([] { return query_helper_service(helper_service_tools()); });
  Json record = Json::object();
  record["installed"] = state != ServiceState::NotInstalled;
  record["running"] = state == ServiceState::Running;
  record["status"] = service_state_name(state);
  return record;
}

constexpr CommandEntry entries[] = {
    {"install_service", install_service},
    {"uninstall_service", uninstall_service},
    {"start_service", start_service},
    {"stop_service", stop_service},
    {"get_service_status", get_service_status},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(system_service){pelio::entries};
