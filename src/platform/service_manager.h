#pragma once
// The system's service manager as the helper service program sees it: the management side
// (install, start, stop, query, delete a registered service) and the service side (hand the
// main thread to the manager, receive its controls, report the service's state).
//
// Every failure of the manager is reported with the one fixed text below; the command line
// prints it and the client judges only the exit code. What the system said of the failure is
// kept apart (ServiceManager::last_failure_detail), for a person to read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pelio::platform {

inline constexpr std::string_view service_manager_failure = "IO error in winapi call";

// A result of the manager: the value or the failure's text.
template <typename T>
using ServiceResult = std::expected<T, std::string>;

enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// Controls the manager sends to a running service.
namespace service_control {
inline constexpr std::uint32_t stop = 1;
inline constexpr std::uint32_t pause = 2;
inline constexpr std::uint32_t interrogate = 4;
inline constexpr std::uint32_t shutdown = 5;
}  // namespace service_control

// Results a control handler gives back.
inline constexpr std::uint32_t control_done = 0;
inline constexpr std::uint32_t control_not_implemented = 120;

// Controls a service says it accepts.
namespace accepts {
inline constexpr std::uint32_t stop = 0x1;
inline constexpr std::uint32_t shutdown = 0x4;
}  // namespace accepts

// Access asked for when connecting to the manager and opening a service.
namespace manager_access {
inline constexpr std::uint32_t connect = 0x0001;
inline constexpr std::uint32_t create_service = 0x0002;
}  // namespace manager_access
namespace service_access {
inline constexpr std::uint32_t change_config = 0x0002;
inline constexpr std::uint32_t query_status = 0x0004;
inline constexpr std::uint32_t start = 0x0010;
inline constexpr std::uint32_t stop = 0x0020;
inline constexpr std::uint32_t remove = 0x10000;
}  // namespace service_access

// One state report of a running service.
struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t wait_hint_ms = 0;
  std::uint32_t exit_code = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// What "install" registers: an own-process service started on demand, running with full system
// rights, whose program is `executable` with no arguments.
struct ServiceDefinition {
  std::string name;
  std::string display_name;
  std::filesystem::path executable;  // as is; each backend quotes it for its own format
};

class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;  // closes the handle
  virtual ServiceResult<ServiceState> query_state() = 0;
  virtual ServiceResult<void> start() = 0;
  // Sends the stop control and returns without waiting for the service to stop.
  virtual ServiceResult<void> send_stop() = 0;
  // Deletes the registration; a service that is still stopping goes once it has stopped.
  virtual ServiceResult<void> remove() = 0;
  virtual ServiceResult<void> set_description(std::string_view text) = 0;
};

class ServiceManagerConnection {
 public:
  virtual ~ServiceManagerConnection() = default;  // closes the connection
  virtual ServiceResult<std::unique_ptr<ServiceHandle>> open_service(std::string_view name, std::uint32_t access) = 0;
  // Fails when a service of that name exists.
  virtual ServiceResult<std::unique_ptr<ServiceHandle>> create_service(const ServiceDefinition& definition,
                                                                    std::uint32_t access) = 0;
};

// Called for every control the manager sends; must not wait.
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  virtual ServiceResult<std::unique_ptr<ServiceManagerConnection>> connect(std::uint32_t access) = 0;

  // Service side. Runs `service_main` as the service `name` and returns once it has returned;
  // fails at once when this process was not started by the manager as a service.
  virtual ServiceResult<void> run_dispatcher(std::string_view name, std::function<void()> service_main) = 0;
  virtual ServiceResult<void> register_control_handler(std::string_view name, ServiceControlHandler handler) = 0;
  virtual ServiceResult<void> report_status(const ServiceStatus& status) = 0;

  // What the system said of the calling thread's last failed call of this manager, its
  // connections or services, as one line ("Windows error 1072: The specified service has been
  // marked for deletion."); empty when it said nothing.
  virtual std::string last_failure_detail() const { return {}; }
};

// The manager of this system.
std::unique_ptr<ServiceManager> make_system_service_manager();

}  // namespace pelio::platform
