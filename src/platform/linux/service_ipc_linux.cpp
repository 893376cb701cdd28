#include "platform/service_ipc.h"

namespace pelio::platform {

std::filesystem::path helper_service_socket_path() { return "/run/pelio-service/Pelio_service.sock"; }

std::filesystem::path helper_service_runtime_folder() { return helper_service_socket_path().parent_path(); }

std::filesystem::path helper_service_log_path() { return "/var/log/pelio-service/pelio-service.log"; }

std::string_view core_executable_name() { return "mihomo"; }

std::string_view helper_service_program_name() { return "pelio-service"; }

std::string_view helper_service_run_description() { return "Run as systemd service (started by its unit)"; }

}  // namespace pelio::platform
