// The Windows service control manager behind ServiceManager. Management calls map one to one
// onto the manager's functions; the service side runs the dispatcher on the calling (main)
// thread, which the manager then uses to deliver controls, while the service's entry runs on a
// thread the dispatcher makes for it.

#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "platform/service_manager.h"
#include "platform/windows/win_command_line.h"
#include "platform/windows/win_util.h"

namespace pelio::platform {
namespace {

// The system's word on the calling thread's last failure, for last_failure_detail.
thread_local std::string failure_detail;

std::unexpected<std::string> manager_failure(DWORD code = ::GetLastError()) {
  failure_detail = "Windows error " + std::to_string(code) + ": " + win::system_error_text(code);
  return std::unexpected(std::string(service_manager_failure));
}

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

ServiceResult<void> checked(BOOL ok) {
  if (!ok) return manager_failure();
  return {};
}

class ScmService final : public ServiceHandle {
 public:
  explicit ScmService(SC_HANDLE handle) : handle_(handle) {}

  ServiceResult<ServiceState> query_state() override {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(handle_.get(), &status)) return manager_failure();
    if (status.dwCurrentState < SERVICE_STOPPED || status.dwCurrentState > SERVICE_PAUSED) {
      return manager_failure(ERROR_INVALID_DATA);
    }
    return static_cast<ServiceState>(status.dwCurrentState);
  }

  ServiceResult<void> start() override { return checked(::StartServiceW(handle_.get(), 0, nullptr)); }

  ServiceResult<void> send_stop() override {
    SERVICE_STATUS status{};
    return checked(::ControlService(handle_.get(), SERVICE_CONTROL_STOP, &status));
  }

  ServiceResult<void> remove() override { return checked(::DeleteService(handle_.get())); }

  ServiceResult<void> set_description(std::string_view text) override {
    std::wstring wide = win::widen(text);
    SERVICE_DESCRIPTIONW description{wide.data()};
    return checked(::ChangeServiceConfig2W(handle_.get(), SERVICE_CONFIG_DESCRIPTION, &description));
  }

 private:
  ScHandle handle_;
};

class ScmConnection final : public ServiceManagerConnection {
 public:
  explicit ScmConnection(SC_HANDLE handle) : handle_(handle) {}

  ServiceResult<std::unique_ptr<ServiceHandle>> open_service(std::string_view name, std::uint32_t access) override {
    SC_HANDLE service = ::OpenServiceW(handle_.get(), win::widen(name).c_str(), access);
    if (service == nullptr) return manager_failure();
    return std::make_unique<ScmService>(service);
  }

  // An own-process service started on demand; no account given, so it runs as LocalSystem.
  ServiceResult<std::unique_ptr<ServiceHandle>> create_service(const ServiceDefinition& definition,
                                                            std::uint32_t access) override {
    // The manager splits the path into program and arguments, so a path with a space is quoted.
    const std::wstring binary = win::quote_argument(definition.executable.native());
    SC_HANDLE service = ::CreateServiceW(handle_.get(), win::widen(definition.name).c_str(),
                                         win::widen(definition.display_name).c_str(), access, SERVICE_WIN32_OWN_PROCESS,
                                         SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
    if (service == nullptr) return manager_failure();
    return std::make_unique<ScmService>(service);
  }

 private:
  ScHandle handle_;
};

// What the dispatcher's callbacks need. They take no context of ours (the service entry) or
// are registered once per process (the control handler), so it lives here, for the process.
struct ServiceSide {
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void()> service_main;
  bool main_running = false;
  ServiceControlHandler handler;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
};

ServiceSide& side() {
  static ServiceSide instance;
  return instance;
}

void WINAPI service_entry(DWORD, LPWSTR*) {
  ServiceSide& s = side();
  std::function<void()> body;
  {
    std::lock_guard lock(s.mutex);
    body = s.service_main;
    s.main_running = true;
  }
  if (body) body();
  std::lock_guard lock(s.mutex);
  s.main_running = false;
  s.changed.notify_all();
}

DWORD WINAPI control_entry(DWORD control, DWORD, LPVOID, LPVOID) {
  ServiceControlHandler handler;
  {
    std::lock_guard lock(side().mutex);
    handler = side().handler;
  }
  return handler ? handler(control) : control_not_implemented;
}

class ScmServiceManager final : public ServiceManager {
 public:
  ServiceResult<std::unique_ptr<ServiceManagerConnection>> connect(std::uint32_t access) override {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, access);
    if (manager == nullptr) return manager_failure();
    return std::make_unique<ScmConnection>(manager);
  }

  ServiceResult<void> run_dispatcher(std::string_view name, std::function<void()> service_main) override {
    ServiceSide& s = side();
    {
      std::lock_guard lock(s.mutex);
      s.service_main = std::move(service_main);
    }
    std::wstring wide = win::widen(name);
    SERVICE_TABLE_ENTRYW table[] = {{wide.data(), service_entry}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) return manager_failure();
    // The dispatcher returns once the stopped report is in, which may be before the service's
    // entry has finished its last steps.
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return !s.main_running; });
    return {};
  }

  ServiceResult<void> register_control_handler(std::string_view name, ServiceControlHandler handler) override {
    ServiceSide& s = side();
    {
      std::lock_guard lock(s.mutex);
      s.handler = std::move(handler);
    }
    SERVICE_STATUS_HANDLE status = ::RegisterServiceCtrlHandlerExW(win::widen(name).c_str(), control_entry, nullptr);
    if (status == nullptr) return manager_failure();
    std::lock_guard lock(s.mutex);
    s.status_handle = status;
    return {};
  }

  ServiceResult<void> report_status(const ServiceStatus& status) override {
    SERVICE_STATUS_HANDLE handle = nullptr;
    {
      std::lock_guard lock(side().mutex);
      handle = side().status_handle;
    }
    if (handle == nullptr) return manager_failure(ERROR_INVALID_HANDLE);
    SERVICE_STATUS report{};
    report.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    report.dwCurrentState = static_cast<DWORD>(status.state);
    report.dwControlsAccepted = status.controls_accepted;
    report.dwWin32ExitCode = status.exit_code;
    report.dwServiceSpecificExitCode = 0;
    report.dwCheckPoint = 0;
    report.dwWaitHint = status.wait_hint_ms;
    return checked(::SetServiceStatus(handle, &report));
  }

  std::string last_failure_detail() const override { return failure_detail; }
};

}  // namespace

std::unique_ptr<ServiceManager> make_system_service_manager() { return std::make_unique<ScmServiceManager>(); }

}  // namespace pelio::platform
