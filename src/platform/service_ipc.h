#pragma once
// What the helper service and its client share: the service's name, where its socket lives and
// the size of one message. The socket sits in a root-owned folder (mode 0755) and is open to
// everyone (mode 0666); every connection is then checked by the peer's credentials.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelio::platform {

// The name the service is installed, registered and logged under.
inline constexpr std::string_view helper_service_name = "Pelio_service";

// The service's display name and the description it is installed with.
inline constexpr std::string_view helper_service_display_name = "Pelio Service";
inline constexpr std::string_view helper_service_description = "Pelio TUN mode helper service";

// The version the service answers VERSION with: the program's own, so a client can tell a
// service left running from an older installation.
std::string_view helper_service_version();

// The most a request or a reply may hold; a longer one is cut at this size by the reader.
inline constexpr std::size_t helper_ipc_message_limit = 4096;

// The socket the service listens on (one fixed path; tests pass their own path to the server).
std::filesystem::path helper_service_socket_path();

// The folder under which the service keeps its own per-account folders of the cores it runs
// (Linux: the socket's folder; Windows: "run" beside the service's program).
std::filesystem::path helper_service_runtime_folder();

// The service's log file, in a root-owned log folder.
std::filesystem::path helper_service_log_path();

// The file name of the proxy core that the service starts from its own folder.
std::string_view core_executable_name();

// The file name of the service program, as its usage text shows it.
std::string_view helper_service_program_name();

// What the program does when started with no command, as its usage text says it: it runs as
// the system's service (under the Windows service control manager, or as the systemd unit).
std::string_view helper_service_run_description();

// The failure of a start as the service (no command, or "run"), as the command line reports it:
// `error` is the service manager's failure of its dispatcher, `program` the program's own path.
// Started outside the service manager, the text says so and how the program is run.
std::string helper_service_dispatcher_failure(std::string_view error, const std::filesystem::path& program);

// The exit code of a first word the program does not know. Zero: the usage is the answer, on
// standard output. Anything else: a failure, which names the word and prints the usage on
// standard error.
int helper_service_unknown_command_exit_code();

}  // namespace pelio::platform
