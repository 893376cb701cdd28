// The service's life cycle under a fake service manager: the four state reports in order, the
// controls, the stop order (socket server first, then the core, then the stopped report) and
// the start failures.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core_process.h"
#include "platform/service_ipc.h"
#include "kit/fake_service_manager.h"
#include "service/service_kit.h"
#include "service_log.h"
#include "service_main.h"

namespace pelio::helper {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;
namespace control = platform::service_control;

// Finds `lines` in the log in this order, each as a whole line.
::testing::AssertionResult in_order(const std::string& log, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    const std::size_t found = log.find("] " + line + "\n", at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing or out of order: " << line;
    at = found + 1;
  }
  return ::testing::AssertionSuccess();
}

// Records, when the core is stopped, whether the socket server had already ended and whether
// the core still ran.
class StopOrderProbe final : public CoreControl {
 public:
  StopOrderProbe(CoreControl& inner, std::filesystem::path socket) : inner_(inner), socket_(std::move(socket)) {}
  TextResult<void> start_core(const std::string& config, const std::string& core, std::uint32_t uid) override {
    return inner_.start_core(config, core, uid);
  }
  void stop_core_process() override {
    server_ended_at_stop = !test::socket_accepts(socket_);
    const auto pid = inner_.held_pid();
    core_alive_at_stop = pid && test::process_alive(*pid);
    inner_.stop_core_process();
  }
  TextResult<void> stop_core(std::uint32_t uid) override { return inner_.stop_core(uid); }
  std::optional<HeldCore> held_core() override { return inner_.held_core(); }

  bool server_ended_at_stop = false;
  bool core_alive_at_stop = false;

 private:
  CoreControl& inner_;
  std::filesystem::path socket_;
};

// The service run as the dispatcher would, on a thread of its own. However the test ends (a
// failed ASSERT returns at once), the service is stopped and its thread joined when this goes,
// before what the test made for it (a probe, what a report callback writes to): declare it after
// those.
class ServiceHost {
 public:
  ServiceHost(test::FakeServiceManager& manager, const ServiceContext& context) : manager_(manager) {
    thread_ = std::thread([this, &context] {
      (void)manager_.run_dispatcher(platform::helper_service_name, [&context] { service_main(context); });
      ended_.store(true);
    });
  }
  ~ServiceHost() {
    stop();
    manager_.on_report = nullptr;
  }
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Waits for the service to end by itself or after a control the test delivered.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // A stop delivered before the service registered its handler would be lost: it is delivered
  // until one takes it or the service has ended.
  void stop() {
    if (!thread_.joinable()) return;
    test::wait_until([&] { return ended_.load() || manager_.deliver(control::stop) == platform::control_done; },
                     std::chrono::seconds(30));
    thread_.join();
  }

 private:
  test::FakeServiceManager& manager_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

class ServiceLifeCycle : public ::testing::Test {
 protected:
  IpcServerOptions options() const { return {sockets.path() / "run.sock", std::chrono::seconds(5), {1000, 60000}}; }

  [[nodiscard]] std::unique_ptr<ServiceHost> start_service(CoreControl& core) {
    contexts.push_back(std::make_unique<ServiceContext>(ServiceContext{manager, core, options()}));
    return std::make_unique<ServiceHost>(manager, *contexts.back());
  }
  void TearDown() override { slot.stop_core_process(); }

  test::LogFile log;
  test::TempDir sockets;
  test::CoreFolder folder;
  CoreProcessSlot slot{folder.dir.path()};
  test::FakeServiceManager manager;
  std::vector<std::unique_ptr<ServiceContext>> contexts;
};

class ServiceStopControl : public ServiceLifeCycle, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(ServiceStopControl, ReportsTheFourStatesInOrderAndLogsTheStop) {
  const auto service = start_service(slot);
  ASSERT_TRUE(manager.wait_for_report(ServiceState::Running));
  EXPECT_EQ(test::ipc_request(options().socket_path, "VERSION"), test::version_reply());

  EXPECT_EQ(manager.deliver(control::interrogate), 0u);
  EXPECT_EQ(manager.deliver(control::pause), 120u);
  EXPECT_EQ(manager.deliver(0xDEAD), 120u);
  EXPECT_EQ(manager.reports().size(), 2u);  // nothing changed

  EXPECT_EQ(manager.deliver(GetParam()), 0u);
  service->join();

  const std::vector<ServiceStatus> expected = {
      {ServiceState::StartPending, 0, 10000, 0},
      {ServiceState::Running, 5, 0, 0},
      {ServiceState::StopPending, 0, 10000, 0},
      {ServiceState::Stopped, 0, 0, 0},
  };
  EXPECT_EQ(manager.reports(), expected);
  EXPECT_FALSE(test::socket_accepts(options().socket_path));

  EXPECT_TRUE(in_order(log.text(), {
                                       "service_main called",
                                       "run_service_inner starting",
                                       "Registering service control handler for: Pelio_service",
                                       "Service control handler registered",
                                       "Status set to StartPending",
                                       "Creating IPC server...",
                                       "IPC server created",
                                       "Status set to Running",
                                       "Spawning IPC server thread...",
                                       "Received stop/shutdown signal",
                                       "[IPC] IPC server stopped",
                                       "IPC server thread exiting",
                                       "service_main exiting",
                                   }));
  EXPECT_TRUE(in_order(log.text(), {"IPC server thread started", "[IPC] IPC server starting, pipe name: " +
                                                                     options().socket_path.string()}));

  // A control after the service has ended finds no receiver and is still answered.
  EXPECT_EQ(manager.deliver(control::stop), 0u);
}

INSTANTIATE_TEST_SUITE_P(StopAndShutdown, ServiceStopControl, ::testing::Values(control::stop, control::shutdown));

// Whoever waits for the running report (systemd's ordering, the client's install and start)
// connects at once: at the moment of the report the socket already listens, and that first
// connection is answered once the server runs. One attempt, no retry.
TEST_F(ServiceLifeCycle, TheSocketListensWhenRunningIsReported) {
  int at_report = -1;
  manager.on_report = [&](const ServiceStatus& status) {
    if (status.state == ServiceState::Running) at_report = test::connect_socket(options().socket_path);
  };
  const auto service = start_service(slot);
  ASSERT_TRUE(manager.wait_for_report(ServiceState::Running));
  ASSERT_GE(at_report, 0) << "the socket did not listen when running was reported";
  EXPECT_EQ(test::exchange(at_report, "VERSION"), test::version_reply());
  EXPECT_TRUE(in_order(log.text(),
                       {"IPC server created", "Socket listening", "Status set to Running", "IPC server thread started"}));
}

// A socket that cannot be opened ends the start before the running report, with the reason;
// nothing is left listening.
TEST_F(ServiceLifeCycle, ASocketThatCannotBeOpenedEndsTheStartBeforeRunning) {
  // The socket's folder exists but another account may write to it.
  const auto folder = sockets.path() / "open-to-all";
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(0777));
  auto bad = options();
  bad.socket_path = folder / "run.sock";
  const ServiceContext context_with_bad_socket{manager, slot, bad};
  service_main(context_with_bad_socket);
  ASSERT_EQ(manager.reports().size(), 1u);
  EXPECT_EQ(manager.reports()[0].state, ServiceState::StartPending);
  const std::string text = log.text();
  EXPECT_TRUE(in_order(text, {"Status set to StartPending", "IPC server created", "[IPC] folder owner failed, error: 1",
                              "Service error: Failed to open the socket: folder owner failed, error: 1",
                              "service_main exiting"}));
  EXPECT_EQ(text.find("Status set to Running"), std::string::npos);
  EXPECT_EQ(text.find("IPC server thread started"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(bad.socket_path));
}

TEST_F(ServiceLifeCycle, TheStopEndsTheServerThenTheCoreThenReportsStopped) {
  StopOrderProbe probe(slot, options().socket_path);
  std::optional<std::uint32_t> core_pid;
  bool core_alive_at_stopped_report = true;
  manager.on_report = [&](const ServiceStatus& status) {
    if (status.state == ServiceState::Stopped) core_alive_at_stopped_report = core_pid && test::process_alive(*core_pid);
  };
  const auto service = start_service(probe);
  ASSERT_TRUE(manager.wait_for_report(ServiceState::Running));

  const auto config = test::write_core_config(sockets.path());
  ASSERT_EQ(test::ipc_request(options().socket_path,
                              "START|" + test::b64(config.string()) + "|" + test::b64(folder.core().string())),
            "OK|Started");
  core_pid = slot.held_pid();
  ASSERT_TRUE(core_pid);

  manager.deliver(control::stop);
  service->join();
  EXPECT_TRUE(probe.server_ended_at_stop);
  EXPECT_TRUE(probe.core_alive_at_stop);
  EXPECT_FALSE(core_alive_at_stopped_report);
  EXPECT_FALSE(slot.held_pid());
}

struct StartFailure {
  std::string step;
  std::vector<std::string> lines;
  std::size_t reports;
};

TEST_F(ServiceLifeCycle, StartFailuresEndTheServiceWithTheirTexts) {
  const std::string io = "IO error in winapi call";
  const std::vector<StartFailure> cases = {
      {"register",
       {"Failed to register service control handler: " + io,
        "Service error: Failed to register service control handler: " + io, "service_main exiting"},
       0},
      {"report StartPending",
       {"Failed to set StartPending status: " + io, "Service error: Failed to set service status: " + io,
        "service_main exiting"},
       0},
      {"report Running",
       {"IPC server created", "Failed to set Running status: " + io, "Service error: Failed to set service status: " + io,
        "service_main exiting"},
       1},
  };
  for (const auto& c : cases) {
    test::LogFile case_log;
    test::FakeServiceManager failing;
    failing.failing = {c.step};
    const ServiceContext failing_context{failing, slot, options()};
    service_main(failing_context);
    EXPECT_TRUE(in_order(case_log.text(), c.lines)) << c.step;
    EXPECT_EQ(failing.reports().size(), c.reports) << c.step;
    // The server never ran.
    EXPECT_EQ(case_log.text().find("IPC server thread started"), std::string::npos) << c.step;
    EXPECT_FALSE(std::filesystem::exists(options().socket_path)) << c.step;
  }
}

TEST_F(ServiceLifeCycle, ALogThatCannotBeWrittenLeavesTheServiceWorking) {
  const auto blocker = sockets.path() / "not-a-folder";
  test::write_file(blocker, "");
  helper::set_service_log_path(blocker / "pelio-service.log");
  const auto service = start_service(slot);
  ASSERT_TRUE(manager.wait_for_report(ServiceState::Running));
  EXPECT_EQ(test::ipc_request(options().socket_path, "VERSION"), test::version_reply());
  manager.deliver(control::stop);
  service->join();
  EXPECT_EQ(manager.reports().size(), 4u);
  EXPECT_TRUE(std::filesystem::is_regular_file(blocker));
}

}  // namespace
}  // namespace pelio::helper
