#include "platform/service_ipc.h"

#include "platform/file_access.h"

namespace pelio::platform {

std::filesystem::path helper_service_socket_path() { return L"\\\\.\\pipe\\Pelio_service"; }

std::filesystem::path helper_service_runtime_folder() {
  const auto program = current_executable_path();
  return program ? program->parent_path() / L"run" : std::filesystem::path(L"run");
}

// A folder every account can read, so the client's user can look at the service's log.
std::filesystem::path helper_service_log_path() { return L"C:\\Users\\Public\\pelio-service.log"; }

std::string_view core_executable_name() { return "mihomo.exe"; }

std::string_view helper_service_program_name() { return "Pelio-service.exe"; }

std::string_view helper_service_run_description() { return "Run as Windows service"; }

}  // namespace pelio::platform
