#include "platform/service_ipc.h"

#include "platform/file_access.h"

namespace pelio::platform {

std::filesystem::path helper_service_socket_path() { return L"\\\\.\\pipe\\Pelio_service"; }

std::filesystem::path helper_service_runtime_folder() {
  const auto program = current_executable_path();
  return program ? program->parent_path() / L"run" : std::filesystem::path(L"run");
}

// A folder of the service's own beside its program (whose folder must already be closed to
// other accounts for the core to run): the log holds what each account's core prints, so no
// other account may read it, and none may make the file first.
std::filesystem::path helper_service_log_path() {
  const auto program = current_executable_path();
  const auto folder = program ? program->parent_path() : std::filesystem::path();
  return folder / L"logs" / L"pelio-service.log";
}

std::string_view core_executable_name() { return "mihomo.exe"; }

std::string_view helper_service_program_name() { return "Pelio-service.exe"; }

std::string_view helper_service_run_description() { return "Run as Windows service"; }

std::string helper_service_dispatcher_failure(std::string_view error, const std::filesystem::path&) {
  return "Failed to start service dispatcher: " + std::string(error);
}

int helper_service_unknown_command_exit_code() { return 0; }

}  // namespace pelio::platform
