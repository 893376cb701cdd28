// The service program's command line against a fake service manager: every command's texts,
// exit codes, the registration it makes and the access it asks for; the usage and the Linux
// texts of the built program.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include <unistd.h>

#include "command_line.h"
#include "kit/fake_service_manager.h"
#include "kit/temp_data_home.h"
#include "service/service_kit.h"

namespace pelio::helper {
namespace {

using platform::ServiceState;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

class ServiceCommandLine : public ::testing::Test {
 protected:
  Outcome run(std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    const CommandLineContext context{
        *manager, out, err, [this]() -> TextResult<std::filesystem::path> {
          if (!executable) return std::unexpected(std::string("No such file or directory (os error 2)"));
          return *executable;
        },
        [this](const std::filesystem::path& program) -> TextResult<void> {
          checked_programs.push_back(program);
          if (program_refusal) return std::unexpected(*program_refusal);
          return {};
        },
        [this](std::chrono::milliseconds pause) { pauses.push_back(pause); },
        [this] { ++service_runs; }};
    const int code = run_command_line(args, context);
    return {code, out.str(), err.str()};
  }

  void install_existing(ServiceState state) {
    manager->service = test::FakeServiceManager::Registered{{"Pelio_service", "Pelio Service", "/opt/x"}, "", state};
  }

  test::LogFile log;
  std::unique_ptr<test::FakeServiceManager> manager = std::make_unique<test::FakeServiceManager>();
  std::optional<std::filesystem::path> executable = std::filesystem::path("/opt/Pelio App/pelio-service");
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::filesystem::path> checked_programs;
  std::optional<std::string> program_refusal;
  int service_runs = 0;
};

const std::string io = "IO error in winapi call";

TEST_F(ServiceCommandLine, InstallRegistersDescribesAndStarts) {
  const auto outcome = run({"install"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "Service installed and started successfully\n");
  EXPECT_EQ(outcome.err, "");
  ASSERT_TRUE(manager->service);
  EXPECT_EQ(manager->service->definition.name, "Pelio_service");
  EXPECT_EQ(manager->service->definition.display_name, "Pelio Service");
  // The path goes to the backend as is (with its space); the backend quotes it its own way.
  EXPECT_EQ(manager->service->definition.executable, "/opt/Pelio App/pelio-service");
  EXPECT_EQ(manager->service->description, "Pelio TUN mode helper service");
  EXPECT_EQ(manager->service->state, ServiceState::Running);
  const std::vector<std::string> calls = {"connect 0x3",  "open Pelio_service 0x4", "create Pelio_service 0x12",
                                          "describe",     "start",                  "close service",
                                          "close manager"};
  EXPECT_EQ(manager->calls, calls);
}

TEST_F(ServiceCommandLine, InstallOverAnExistingService) {
  install_existing(ServiceState::Running);
  EXPECT_EQ(run({"install"}).err, "Error: Service is already running\n");
  EXPECT_EQ(run({"install"}).code, 1);

  install_existing(ServiceState::Stopped);
  const auto started = run({"install"});
  EXPECT_EQ(started.code, 0);
  EXPECT_EQ(started.out, "Service already exists, starting...\nService started successfully\n");
  EXPECT_EQ(manager->service->state, ServiceState::Running);
  EXPECT_EQ(manager->service->definition.executable, "/opt/x");  // not registered again

  // Stopping: the creation then fails because the service exists.
  install_existing(ServiceState::StopPending);
  const auto stopping = run({"install"});
  EXPECT_EQ(stopping.code, 1);
  EXPECT_EQ(stopping.out, "");
  EXPECT_EQ(stopping.err, "Error: Failed to create service: " + io + "\n");
}

struct FailureCase {
  std::string command;
  std::string step;
  std::optional<ServiceState> existing;
  std::string err;
};

TEST_F(ServiceCommandLine, EveryFailedStepPrintsItsTextAndExitsOne) {
  const std::vector<FailureCase> cases = {
      {"install", "connect", std::nullopt, "Failed to connect to service manager: " + io},
      {"install", "create", std::nullopt, "Failed to create service: " + io},
      {"install", "describe", std::nullopt, "Failed to set service description: " + io},
      {"install", "start", std::nullopt, "Failed to start service: " + io},
      {"install", "start", ServiceState::Stopped, "Failed to start service: " + io},
      {"uninstall", "connect", ServiceState::Running, "Failed to connect to service manager: " + io},
      {"uninstall", "open", ServiceState::Running, "Failed to open service: " + io},
      {"uninstall", "", std::nullopt, "Failed to open service: " + io},
      {"uninstall", "query", ServiceState::Running, "Failed to query service status: " + io},
      {"uninstall", "stop", ServiceState::Running, "Failed to stop service: " + io},
      {"uninstall", "delete", ServiceState::Stopped, "Failed to delete service: " + io},
      {"status", "connect", ServiceState::Running, "Failed to connect to service manager: " + io},
      {"status", "query", ServiceState::Running, "Failed to query service status: " + io},
      {"run", "dispatcher", std::nullopt, "Failed to start service dispatcher: " + io},
  };
  // Started by systemd: a dispatcher that fails anyway says so in the manager's words.
  const test::ScopedEnv by_systemd("NOTIFY_SOCKET", "/run/systemd/notify");
  for (const auto& c : cases) {
    manager = std::make_unique<test::FakeServiceManager>();
    if (c.existing) install_existing(*c.existing);
    if (!c.step.empty()) manager->failing = {c.step};
    const auto outcome = run({c.command});
    EXPECT_EQ(outcome.code, 1) << c.command << " " << c.step;
    EXPECT_EQ(outcome.err, "Error: " + c.err + "\n") << c.command << " " << c.step;
  }
  // The service left registered after a failed start is started by the next "install".
  manager = std::make_unique<test::FakeServiceManager>();
  manager->failing = {"start"};
  EXPECT_EQ(run({"install"}).code, 1);
  manager->failing.clear();
  EXPECT_EQ(run({"install"}).out, "Service already exists, starting...\nService started successfully\n");
}

// "install" says on a line of its own what the system said of the manager's failure, after the
// manager's fixed text; the other commands and the failures that are not the manager's keep
// their one line.
TEST_F(ServiceCommandLine, InstallSaysWhatTheSystemSaidOfTheFailure) {
  const std::string detail = "Windows error 1072: The specified service has been marked for deletion.";
  const std::vector<FailureCase> cases = {
      {"install", "connect", std::nullopt, "Failed to connect to service manager: " + io + "\n" + detail},
      {"install", "create", std::nullopt, "Failed to create service: " + io + "\n" + detail},
      {"install", "create", ServiceState::StopPending, "Failed to create service: " + io + "\n" + detail},
      {"install", "describe", std::nullopt, "Failed to set service description: " + io + "\n" + detail},
      {"install", "start", std::nullopt, "Failed to start service: " + io + "\n" + detail},
      {"install", "start", ServiceState::Stopped, "Failed to start service: " + io + "\n" + detail},
      {"install", "", ServiceState::Running, "Service is already running"},
      {"uninstall", "delete", ServiceState::Stopped, "Failed to delete service: " + io},
      {"uninstall", "", std::nullopt, "Failed to open service: " + io},
  };
  for (const auto& c : cases) {
    manager = std::make_unique<test::FakeServiceManager>();
    manager->failure_detail = detail;
    if (c.existing) install_existing(*c.existing);
    if (!c.step.empty()) manager->failing = {c.step};
    const auto outcome = run({c.command});
    EXPECT_EQ(outcome.code, 1) << c.command << " " << c.step;
    EXPECT_EQ(outcome.err, "Error: " + c.err + "\n") << c.command << " " << c.step;
  }
  executable.reset();
  EXPECT_EQ(run({"install"}).err, "Error: Failed to get current exe path: No such file or directory (os error 2)\n");
}

TEST_F(ServiceCommandLine, InstallWithoutItsOwnPathFails) {
  executable.reset();
  const auto outcome = run({"install"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err, "Error: Failed to get current exe path: No such file or directory (os error 2)\n");
  EXPECT_FALSE(manager->service);
}

// A unit the service manager starts with full rights must not name a program another account
// can replace: nothing is registered then.
TEST_F(ServiceCommandLine, InstallRefusesAProgramOthersCanChange) {
  program_refusal = "/opt/Pelio App (Permission denied)";
  const auto outcome = run({"install"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err,
            "Error: Refusing to register a program other accounts than root can change: /opt/Pelio App (Permission "
            "denied)\n");
  EXPECT_EQ(checked_programs, std::vector<std::filesystem::path>{"/opt/Pelio App/pelio-service"});
  EXPECT_FALSE(manager->service);
  const std::vector<std::string> calls = {"connect 0x3", "open Pelio_service 0x4", "close manager"};
  EXPECT_EQ(manager->calls, calls);
}

TEST_F(ServiceCommandLine, UninstallStopsPausesAndDeletes) {
  install_existing(ServiceState::Running);
  const auto outcome = run({"uninstall"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out, "Service uninstalled successfully\n");
  EXPECT_FALSE(manager->service);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));
  const std::vector<std::string> calls = {"connect 0x1", "open Pelio_service 0x10024", "query", "stop", "delete",
                                          "close service", "close manager"};
  EXPECT_EQ(manager->calls, calls);

  // A stopped service is deleted without a stop and without the pause.
  pauses.clear();
  install_existing(ServiceState::Stopped);
  EXPECT_EQ(run({"uninstall"}).code, 0);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(ServiceCommandLine, StatusPrintsTheStateName) {
  const std::vector<std::pair<ServiceState, std::string>> names = {
      {ServiceState::Stopped, "Stopped"},          {ServiceState::StartPending, "Starting"},
      {ServiceState::StopPending, "Stopping"},     {ServiceState::Running, "Running"},
      {ServiceState::ContinuePending, "Resuming"}, {ServiceState::PausePending, "Pausing"},
      {ServiceState::Paused, "Paused"},
  };
  for (const auto& [state, name] : names) {
    install_existing(state);
    const auto outcome = run({"status"});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.out, name + "\n");
  }
  manager->service.reset();
  EXPECT_EQ(run({"status"}).out, "NotInstalled\n");
  // A service that cannot be opened counts as not installed.
  install_existing(ServiceState::Running);
  manager->failing = {"open"};
  const auto unopened = run({"status"});
  EXPECT_EQ(unopened.code, 0);
  EXPECT_EQ(unopened.out, "NotInstalled\n");
}

TEST_F(ServiceCommandLine, RunHandsTheServiceToTheDispatcher) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {""}, {"run"}, {"run", "extra"}}) {
    const int before = service_runs;
    const auto outcome = run(args);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(service_runs, before + 1);
  }
  EXPECT_TRUE(log.wait_for("Service starting, SERVICE_NAME=Pelio_service"));

  const test::ScopedEnv by_systemd("NOTIFY_SOCKET", "/run/systemd/notify");
  manager->failing = {"dispatcher"};
  EXPECT_EQ(run({}).code, 1);
  EXPECT_TRUE(log.wait_for("Failed to start service dispatcher: " + io));
}

const std::string not_by_systemd =
    "Not started by systemd (no NOTIFY_SOCKET): pelio-service runs as the service of the systemd unit "
    "Pelio_service.service. `/opt/Pelio App/pelio-service install` (as root) registers and starts it, "
    "`systemctl start Pelio_service.service` starts it again; to run it in the foreground, start it under "
    "systemd: systemd-run --pty --property=Type=notify --property=RuntimeDirectory=pelio-service "
    "--property=LogsDirectory=pelio-service --property=LogsDirectoryMode=0700 /opt/Pelio App/pelio-service run";

// Started from a shell, the service says in Linux terms why it cannot run and how it is run;
// the text goes to standard error and to the service's log, and the exit code is 1.
TEST_F(ServiceCommandLine, RunOutsideSystemdSaysHowTheServiceIsRun) {
  const test::ScopedEnv from_a_shell("NOTIFY_SOCKET", std::nullopt);
  manager->failing = {"dispatcher"};
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"run"}}) {
    const auto outcome = run(args);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Error: " + not_by_systemd + "\n");
    EXPECT_EQ(outcome.err.find("winapi"), std::string::npos);
  }
  EXPECT_TRUE(log.wait_for(not_by_systemd));
  EXPECT_EQ(service_runs, 0);

  // Without its own path it names the program as its usage does.
  executable.reset();
  const auto unnamed = run({});
  EXPECT_EQ(unnamed.code, 1);
  EXPECT_NE(unnamed.err.find("`pelio-service install` (as root)"), std::string::npos) << unnamed.err;
  EXPECT_NE(unnamed.err.find(" pelio-service run\n"), std::string::npos) << unnamed.err;
}

const std::string usage =
    "Pelio Service\n"
    "\n"
    "Usage:\n"
    "  pelio-service              Run as systemd service (started by its unit)\n"
    "  pelio-service install      Install service\n"
    "  pelio-service uninstall    Uninstall service\n"
    "  pelio-service status       Query service status\n";

TEST_F(ServiceCommandLine, HelpPrintsTheUsage) {
  for (const std::string word : {"--help", "-h"}) {
    const auto outcome = run({word});
    EXPECT_EQ(outcome.code, 0) << word;
    EXPECT_EQ(outcome.out, usage) << word;
    EXPECT_EQ(outcome.err, "") << word;
    EXPECT_TRUE(manager->calls.empty()) << word;
  }
}

// As a command-line tool: a word it does not know is a misuse, named on standard error with the
// usage, exit code 2, and nothing asked of the service manager.
TEST_F(ServiceCommandLine, AnyOtherWordIsAMisuse) {
  for (const std::string word : {"INSTALL", "Status", "help", "--install", "install ", "-help", "status\n"}) {
    const auto outcome = run({word});
    EXPECT_EQ(outcome.code, 2) << word;
    EXPECT_EQ(outcome.out, "") << word;
    EXPECT_EQ(outcome.err, "Error: Unknown command: " + word + "\n\n" + usage) << word;
    EXPECT_TRUE(manager->calls.empty()) << word;
    EXPECT_EQ(service_runs, 0) << word;
  }
}

struct ProgramRun {
  std::string out;
  int status;
};

// The built program, standard error joined to standard output; `wrapper` goes before it.
ProgramRun run_program(const std::string& args, const std::string& wrapper = "") {
  FILE* pipe = ::popen((wrapper + " " PELIO_SERVICE_PROGRAM " " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string out;
  std::array<char, 256> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
  return {out, ::pclose(pipe)};
}

TEST(ServiceProgram, AnUnknownWordFailsWithTheUsage) {
  const auto unknown = run_program("Install");
  EXPECT_EQ(unknown.out, "Error: Unknown command: Install\n\n" + usage);
  ASSERT_TRUE(WIFEXITED(unknown.status));
  EXPECT_EQ(WEXITSTATUS(unknown.status), 2);

  const auto help = run_program("--help");
  EXPECT_EQ(help.out, usage);
  ASSERT_TRUE(WIFEXITED(help.status));
  EXPECT_EQ(WEXITSTATUS(help.status), 0);
}

// Started from a shell with no argument: the Linux text with the program's real path, exit code 1.
// Root's run logs the failure under /var/log: a private one here, so the machine's stays as it is.
TEST(ServiceProgram, StartedFromAShellSaysItIsNotStartedBySystemd) {
  const std::string wrapper =
      ::geteuid() == 0 ? "env -u NOTIFY_SOCKET unshare --mount --propagation private sh -c "
                         "'mount -t tmpfs pelio-test-log /var/log && exec \"$0\"'"
                       : "env -u NOTIFY_SOCKET";
  const auto started = run_program("", wrapper);
  const std::string program = std::filesystem::canonical(PELIO_SERVICE_PROGRAM).string();
  EXPECT_NE(started.out.find("Error: Not started by systemd (no NOTIFY_SOCKET): "), std::string::npos) << started.out;
  EXPECT_NE(started.out.find("`" + program + " install` (as root)"), std::string::npos) << started.out;
  EXPECT_NE(started.out.find("LogsDirectoryMode=0700 " + program + " run\n"), std::string::npos) << started.out;
  EXPECT_EQ(started.out.find("winapi"), std::string::npos) << started.out;
  ASSERT_TRUE(WIFEXITED(started.status));
  EXPECT_EQ(WEXITSTATUS(started.status), 1);
}

}  // namespace
}  // namespace pelio::helper
