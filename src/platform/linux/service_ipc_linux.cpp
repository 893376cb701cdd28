#include "platform/service_ipc.h"

#include <cstdlib>

namespace pelio::platform {

std::filesystem::path helper_service_socket_path() { return "/run/pelio-service/Pelio_service.sock"; }

std::filesystem::path helper_service_runtime_folder() { return helper_service_socket_path().parent_path(); }

std::filesystem::path helper_service_log_path() { return "/var/log/pelio-service/pelio-service.log"; }

std::string_view core_executable_name() { return "mihomo"; }

std::string_view helper_service_program_name() { return "pelio-service"; }

std::string_view helper_service_run_description() { return "Run as systemd service (started by its unit)"; }

// systemd names its notify socket to every service of Type=notify; without one, nobody would
// hear the readiness and stop reports, and the unit's socket and log folders were never made.
std::string helper_service_dispatcher_failure(std::string_view error, const std::filesystem::path& program) {
  if (std::getenv("NOTIFY_SOCKET") != nullptr) return "Failed to start service dispatcher: " + std::string(error);
  const std::string unit = std::string(helper_service_name) + ".service";
  return "Not started by systemd (no NOTIFY_SOCKET): " + std::string(helper_service_program_name()) +
         " runs as the service of the systemd unit " + unit + ". `" + program.string() +
         " install` (as root) registers and starts it, `systemctl start " + unit +
         "` starts it again; to run it in the foreground, start it under systemd: systemd-run --pty "
         "--property=Type=notify --property=RuntimeDirectory=" + helper_service_socket_path().parent_path().filename().string() +
         " --property=LogsDirectory=" + helper_service_log_path().parent_path().filename().string() +
         " --property=LogsDirectoryMode=0700 " + program.string() + " run";
}

// As command-line tools do: a word it does not know is a misuse of the program.
int helper_service_unknown_command_exit_code() { return 2; }

}  // namespace pelio::platform
