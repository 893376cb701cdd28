/*
 * Simulates a service manager around one optional service record. connect() gives a connection,
 * which opens or creates a handle, and both work directly on the manager's public fields, so the
 * manager must outlive them. Management steps, dispatching and registration log themselves before
 * checking for a requested failure, so failed attempts appear in calls too. On the service side,
 * the dispatcher runs the service's main function, which can register a handler and report states,
 * while the test delivers controls and waits for reports.
 */
#include "kit/fake_service_manager.h"

#include <cstdio>
#include <thread>

namespace pelio::test {
namespace {

using platform::ServiceState;

std::unexpected<std::string> failure() { return std::unexpected(std::string(platform::service_manager_failure)); }

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// These words complete the step names in failing: a Running report is looked up as "report
// Running". Other states use their number.
std::string state_word(ServiceState state) {
  switch (state) {
    case ServiceState::StartPending: return "StartPending";
    case ServiceState::Running: return "Running";
    case ServiceState::StopPending: return "StopPending";
    case ServiceState::Stopped: return "Stopped";
    default: return std::to_string(static_cast<std::uint32_t>(state));
  }
}

class FakeHandle final : public platform::ServiceHandle {
 public:
  explicit FakeHandle(FakeServiceManager& manager) : manager_(manager) {}
  // Logged at destruction, so a test can check from calls that handles are closed and in what
  // order.
  ~FakeHandle() override { manager_.record("close service"); }

  platform::ServiceResult<ServiceState> query_state() override {
    manager_.record("query");
    if (manager_.fails("query") || !manager_.service) return failure();
    return manager_.service->state;
  }
  platform::ServiceResult<void> start() override {
    manager_.record("start");
    if (manager_.fails("start") || !manager_.service) return failure();
    manager_.service->state = ServiceState::Running;
    return {};
  }
  platform::ServiceResult<void> send_stop() override {
    manager_.record("stop");
    if (manager_.fails("stop") || !manager_.service) return failure();
    // Goes no further than StopPending; the test sets Stopped itself when the service should have
    // ended.
    manager_.service->state = ServiceState::StopPending;
    return {};
  }
  platform::ServiceResult<void> remove() override {
    manager_.record("delete");
    if (manager_.fails("delete") || !manager_.service) return failure();
    // The record goes at once, so later steps through this still open handle fail.
    manager_.service.reset();
    return {};
  }
  platform::ServiceResult<void> set_description(std::string_view text) override {
    manager_.record("describe");
    if (manager_.fails("describe") || !manager_.service) return failure();
    manager_.service->description = text;
    return {};
  }

 private:
  FakeServiceManager& manager_;
};

class FakeConnection final : public platform::ServiceManagerConnection {
 public:
  explicit FakeConnection(FakeServiceManager& manager) : manager_(manager) {}
  ~FakeConnection() override { manager_.record("close manager"); }

  platform::ServiceResult<std::unique_ptr<platform::ServiceHandle>> open_service(std::string_view name,
                                                                    std::uint32_t access) override {
    manager_.record("open " + std::string(name) + " " + hex(access));
    if (manager_.fails("open") || !manager_.service || manager_.service->definition.name != name) return failure();
    return std::make_unique<FakeHandle>(manager_);
  }

  platform::ServiceResult<std::unique_ptr<platform::ServiceHandle>> create_service(const platform::ServiceDefinition& definition,
                                                                      std::uint32_t access) override {
    manager_.record("create " + definition.name + " " + hex(access));
    // There is room for one service, so creation fails while one is registered, whatever its name.
    if (manager_.fails("create") || manager_.service) return failure();
    manager_.service = FakeServiceManager::Registered{definition, "", ServiceState::Stopped};
    return std::make_unique<FakeHandle>(manager_);
  }

 private:
  FakeServiceManager& manager_;
};

}  // namespace

void FakeServiceManager::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls.push_back(std::move(call));
}

platform::ServiceResult<std::unique_ptr<platform::ServiceManagerConnection>> FakeServiceManager::connect(std::uint32_t access) {
  record("connect " + hex(access));
  if (fails("connect")) return failure();
  return std::make_unique<FakeConnection>(*this);
}

platform::ServiceResult<void> FakeServiceManager::run_dispatcher(std::string_view name, std::function<void()> service_main) {
  record("dispatcher " + std::string(name));
  if (fails("dispatcher")) return failure();
  // Runs the main function on a thread of its own and joins it, so the call returns only after
  // that function has ended.
  std::thread(std::move(service_main)).join();
  return {};
}

platform::ServiceResult<void> FakeServiceManager::register_control_handler(std::string_view name,
                                                              platform::ServiceControlHandler handler) {
  record("register " + std::string(name));
  if (fails("register")) return failure();
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  return {};
}

platform::ServiceResult<void> FakeServiceManager::report_status(const platform::ServiceStatus& status) {
  if (on_report) on_report(status);
  // A failing report has already reached on_report, but it is not stored and wakes no waiter.
  if (fails("report " + state_word(status.state))) return failure();
  std::lock_guard lock(mutex_);
  reports_.push_back(status);
  changed_.notify_all();
  return {};
}

std::uint32_t FakeServiceManager::deliver(std::uint32_t control) {
  platform::ServiceControlHandler handler;
  {
    // Copies the handler and releases the lock before calling it, because a handler that calls
    // report_status would otherwise lock the same mutex twice.
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  return handler ? handler(control) : platform::control_not_implemented;
}

bool FakeServiceManager::wait_for_report(platform::ServiceState state) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    // Searches the whole history, so a state reported before the call, or since followed by
    // another, still counts.
    for (const auto& report : reports_) {
      if (report.state == state) return true;
    }
    return false;
  });
}

std::vector<platform::ServiceStatus> FakeServiceManager::reports() {
  std::lock_guard lock(mutex_);
  return reports_;
}

}  // namespace pelio::test
