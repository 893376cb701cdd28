#pragma once
// A service manager in memory: one registered service whose state the test sets, every step
// able to fail on request, the status reports a running service makes, and controls delivered
// by the test.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace pelio::test {

class FakeServiceManager final : public platform::ServiceManager {
 public:
  struct Registered {
    platform::ServiceDefinition definition;
    std::string description;
    platform::ServiceState state = platform::ServiceState::Stopped;
  };

  // Management side. Step names that can fail: "connect", "open", "query", "create",
  // "describe", "start", "stop", "delete"; service side: "dispatcher", "register",
  // "report StartPending", "report Running", "report StopPending", "report Stopped".
  std::optional<Registered> service;
  std::set<std::string> failing;
  std::vector<std::string> calls;  // every step made, with its access mask where it has one
  // What the system says of a failed step, as the real manager's last_failure_detail gives it.
  std::string failure_detail;

  platform::ServiceResult<std::unique_ptr<platform::ServiceManagerConnection>> connect(std::uint32_t access) override;
  platform::ServiceResult<void> run_dispatcher(std::string_view name, std::function<void()> service_main) override;
  platform::ServiceResult<void> register_control_handler(std::string_view name, platform::ServiceControlHandler handler) override;
  platform::ServiceResult<void> report_status(const platform::ServiceStatus& status) override;
  std::string last_failure_detail() const override { return failure_detail; }

  // Called with every report before it is recorded (the test checks what holds at that moment).
  std::function<void(const platform::ServiceStatus&)> on_report;

  // Sends a control to the registered handler, as the manager would.
  std::uint32_t deliver(std::uint32_t control);
  // Waits until a report of `state` was made.
  bool wait_for_report(platform::ServiceState state);
  std::vector<platform::ServiceStatus> reports();

  bool fails(const std::string& step) const { return failing.count(step) != 0; }
  void record(std::string call);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::ServiceStatus> reports_;
  platform::ServiceControlHandler handler_;
};

}  // namespace pelio::test
