// Management of the helper service on a fake service manager and a fake elevation: the state
// mapping, start and stop with and without the prompt, a refused prompt, install and uninstall
// (the direct run with a stand-in service program), and the five commands.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/fake_elevation.h"
#include "kit/fake_service_manager.h"
#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "lib/dispatcher.h"
#include "platform/elevation.h"
#include "platform/service_ipc.h"
#include "platform/service_manager.h"
#include "service/elevation_refusal.h"
#include "service/helper_service.h"
#include "service/service_kit.h"
#include "state/app_state.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using platform::PrivilegeLevel;
using PState = platform::ServiceState;
using test::FakeElevation;

// Taken from the platform constant, so the fake registration and the expected tool requests name
// the same service.
const std::string unit = std::string(platform::helper_service_name);

// GoogleTest builds a new fixture object for each test, so the fakes, the program folder and the
// captured log start fresh. A test scripts the fakes first and then passes tools_ to the
// operations, which reach the same fakes through it.
class HelperServiceTest : public ::testing::Test {
 protected:
  // The members are declared further down but are constructed before this body runs, so the
  // pointers and the folder path are ready to be handed over. Because tools_ shares the fake
  // objects, a test can still change their state, answer or failures after construction and the
  // next operation sees it.
  HelperServiceTest() {
    tools_.manager = manager_;
    tools_.elevation = elevation_;
    tools_.program_folder = program_dir_.path();
  }

  // Replaces the whole registration, so a state left by an earlier step is gone. The scripted
  // failures of the manager and the answer of the prompt are not touched and carry over to the
  // next operation.
  void registered(PState state) {
    manager_->service = test::FakeServiceManager::Registered{{unit, "Pelio Service", "/opt/pelio-service"}, "", state};
  }
  // Needs a registered service: value() throws on an empty registration.
  PState fake_state() const { return manager_->service.value().state; }

  // A service program that writes its arguments to a file and exits with `code`.
  fs::path place_service_program(int code, const fs::path& folder) {
    // The sidecar folder does not exist in a new temporary folder, so it is made here; for a
    // folder that exists this does nothing.
    fs::create_directories(folder);
    const fs::path program = folder / platform::helper_service_program_name();
    // echo joins the arguments with spaces and adds a newline, so a run with "install" leaves
    // "install\n". The ">" truncates the file, which therefore holds the arguments of the last
    // run. The quotes around the path keep a space in it from splitting the redirection target.
    test::write_file(program, "#!/bin/sh\necho \"$@\" > '" + args_file().string() + "'\nexit " + std::to_string(code) + "\n");
    // The script is started as a program, which needs the execute bit; a newly written file does
    // not normally have it.
    fs::permissions(program, fs::perms(0755));
    return program;
  }
  fs::path args_file() const { return program_dir_.path() / "args.txt"; }

  // A prompt accepted by the user does what the service tool would do to the fake service.
  void elevated_tool_works() {
    // The hook captures the fixture, so it must not be called after the fixture is gone. It looks
    // at the first argument alone: "start" and "stop" set the final state at once, while "install"
    // and "uninstall" leave the registration as it is.
    elevation_->on_run = [this](const platform::ElevatedRunRequest& request) {
      if (!manager_->service) return;
      if (request.args.front() == "start") manager_->service->state = PState::Running;
      if (request.args.front() == "stop") manager_->service->state = PState::Stopped;
    };
  }

  test::TempDir program_dir_;
  // Kept under its concrete type so that tests can set the registration and the failing steps,
  // while tools_ shares the same object.
  std::shared_ptr<test::FakeServiceManager> manager_ = std::make_shared<test::FakeServiceManager>();
  std::shared_ptr<FakeElevation> elevation_ = std::make_shared<FakeElevation>();
  HelperServiceTools tools_;
  // Collects over the whole test, so counts add up across operations. A test that repeats an
  // operation and wants the lines of one run calls clear() first.
  test::LogCapture logs_;
};

// Running and StartPending have a client state of their own, and the other listed states read as
// Stopped. A query that fails at some step reads as NotInstalled, the same as a service that is
// not there.
TEST_F(HelperServiceTest, StatesReadFromTheServiceManager) {
  EXPECT_EQ(query_helper_service(tools_), ServiceState::NotInstalled);  // no such service
  const std::pair<PState, ServiceState> cases[] = {
      {PState::Running, ServiceState::Running},      {PState::StartPending, ServiceState::Starting},
      {PState::Stopped, ServiceState::Stopped},      {PState::StopPending, ServiceState::Stopped},
      {PState::Paused, ServiceState::Stopped},       {PState::ContinuePending, ServiceState::Stopped},
  };
  for (const auto& [backend, client] : cases) {
    registered(backend);
    // The number of the state is streamed so that a failure tells which row of the table it came
    // from.
    EXPECT_EQ(query_helper_service(tools_), client) << static_cast<int>(backend);
  }
  registered(PState::Running);
  // The service stays registered as Running here, so NotInstalled can come from nothing but the
  // failing step. Assigning the set anew drops the previous step, so the steps are tested one by
  // one.
  for (const char* step : {"connect", "open", "query"}) {
    manager_->failing = {step};
    EXPECT_EQ(query_helper_service(tools_), ServiceState::NotInstalled) << step;
  }
}

// With no privilege level set, the fake elevation counts as not privileged, so the start goes
// through one elevated run.
TEST_F(HelperServiceTest, StartWithoutPrivilegesRunsTheServiceToolBehindThePrompt) {
  registered(PState::Stopped);
  elevated_tool_works();
  ASSERT_TRUE(start_helper_service(tools_).has_value());
  const auto runs = elevation_->runs();
  ASSERT_EQ(runs.size(), 1U);
  // The expected program and arguments come from the same platform function that describes the
  // control request, so the test does not spell out the command line itself.
  EXPECT_EQ(runs[0].program, platform::service_control_request("start", unit).program);
  EXPECT_EQ(runs[0].args, platform::service_control_request("start", unit).args);
  EXPECT_TRUE(runs[0].hidden);
  // The new state was set by the hook from elevated_tool_works(), which shows that the request
  // carried "start" as its first argument.
  EXPECT_EQ(fake_state(), PState::Running);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Starting service 'Pelio_service' via sc..."), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Running systemctl start with elevation..."), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service start command executed with elevation"), 1U);
}

// A refusal is reported even if the service is already in the wanted state. This is the difference
// from a failed run, which the next test lets pass in that case.
TEST_F(HelperServiceTest, ARefusedPromptIsARefusalWhateverTheServiceState) {
  // Two states, so that for each operation one of them is already the goal: Running for the start,
  // Stopped for the stop.
  for (const PState state : {PState::Stopped, PState::Running}) {
    registered(state);
    elevation_->answer = FakeElevation::refused();
    const auto started = start_helper_service(tools_);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "Failed to start service: exit code Some(-1) (elevation cancelled)");
    EXPECT_TRUE(is_elevation_refusal(started.error()));
    const auto stopped = stop_helper_service(tools_);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "Failed to stop service: exit code Some(-1) (elevation cancelled)");
    EXPECT_TRUE(is_elevation_refusal(stopped.error()));
    // No hook is set, so a changed state would mean that the operation had gone round the prompt
    // and controlled the service itself.
    EXPECT_EQ(fake_state(), state);
  }
}

// After a failed run the state of the service decides: if it is already where the operation wanted
// it, the operation succeeds, otherwise the exit code goes into the error text.
TEST_F(HelperServiceTest, AFailedElevatedRunIsAnErrorUnlessTheServiceIsAlreadyThere) {
  struct Case {
    platform::ElevatedRunResult answer;
    PState state;
    bool start_ok;
    // Left empty for the row that succeeds, where it is not compared.
    std::string start_error;
  };
  const Case cases[] = {
      {FakeElevation::exited(5), PState::Stopped, false, "Failed to start service: exit code Some(5)"},
      {FakeElevation::exited(1056), PState::Running, true, ""},
      {FakeElevation::not_started(), PState::Stopped, false, "Failed to start service: exit code Some(-1)"},
  };
  for (const Case& c : cases) {
    registered(c.state);
    elevation_->answer = c.answer;
    // Without this the count below would include lines logged by the earlier rows.
    logs_.clear();
    const auto started = start_helper_service(tools_);
    EXPECT_EQ(started.has_value(), c.start_ok) << c.start_error;
    if (!c.start_ok) {
      EXPECT_EQ(started.error(), c.start_error);
      // A tool that could not be started shows the same -1 as a refused prompt, so the number
      // cannot tell the two apart; the text without "(elevation cancelled)" must not count as a
      // refusal.
      EXPECT_FALSE(is_elevation_refusal(started.error()));
    } else {
      EXPECT_EQ(logs_.count(LogLevel::Info, "Service already running"), 1U);
    }
  }
  // Stopping: a failed run of a service that is stopped anyway is done.
  registered(PState::Stopped);
  // This answer stays in place for both stops that follow. The same exit code is a success while
  // the service is Stopped and an error while it is Running.
  elevation_->answer = FakeElevation::exited(1062);
  logs_.clear();
  ASSERT_TRUE(stop_helper_service(tools_).has_value());
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service already stopped"), 1U);
  registered(PState::Running);
  const auto stopped = stop_helper_service(tools_);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "Failed to stop service: exit code Some(1062)");
}

TEST_F(HelperServiceTest, StopWithoutPrivilegesRunsTheServiceToolBehindThePrompt) {
  registered(PState::Running);
  elevated_tool_works();
  ASSERT_TRUE(stop_helper_service(tools_).has_value());
  ASSERT_EQ(elevation_->runs().size(), 1U);
  EXPECT_EQ(elevation_->runs()[0].args, platform::service_control_request("stop", unit).args);
  // Stopped is set by the hook. A direct stop leaves the fake at StopPending instead, as the test
  // of elevated clients shows.
  EXPECT_EQ(fake_state(), PState::Stopped);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Stopping service 'Pelio_service'..."), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Running systemctl stop with elevation..."), 1U);
}

// An elevated client works on the service manager itself, so the fake manager changes the state
// and no elevated run is recorded.
TEST_F(HelperServiceTest, ElevatedClientsControlTheServiceDirectly) {
  elevation_->level = PrivilegeLevel::Elevated;
  registered(PState::Stopped);
  ASSERT_TRUE(start_helper_service(tools_).has_value());
  EXPECT_EQ(fake_state(), PState::Running);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Running systemctl start directly (already elevated)..."), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service started successfully"), 1U);

  ASSERT_TRUE(stop_helper_service(tools_).has_value());
  // The stop has already returned success although the service is still StopPending: an accepted
  // stop request is enough, and the operation does not wait for Stopped.
  EXPECT_EQ(fake_state(), PState::StopPending);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service stopped successfully"), 1U);
  EXPECT_TRUE(elevation_->runs().empty());
}

// The direct way follows the same rule as the elevated one: a failed start or stop passes if the
// service is already in the wanted state. The steps build on each other, since the failing set
// stays until it is assigned again.
TEST_F(HelperServiceTest, DirectControlFailures) {
  elevation_->level = PrivilegeLevel::Elevated;
  const std::string failure(platform::service_manager_failure);

  registered(PState::Running);
  manager_->failing = {"start"};
  ASSERT_TRUE(start_helper_service(tools_).has_value());
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service already running"), 1U);

  // The "start" failure from above is still set; with the service Stopped it is now an error.
  registered(PState::Stopped);
  EXPECT_EQ(start_helper_service(tools_).error(), "Failed to start service: " + failure);
  // Replaces the "start" failure, so the stop fails while the registration is still Stopped, and
  // that counts as done.
  manager_->failing = {"stop"};
  ASSERT_TRUE(stop_helper_service(tools_).has_value());
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service already stopped"), 1U);

  registered(PState::Running);
  EXPECT_EQ(stop_helper_service(tools_).error(), "Failed to stop service: " + failure);

  manager_->service.reset();  // not installed: nothing to start or stop
  manager_->failing = {};
  EXPECT_EQ(start_helper_service(tools_).error(), "Failed to start service: " + failure);
  EXPECT_EQ(stop_helper_service(tools_).error(), "Failed to stop service: " + failure);

  // When the manager cannot be reached, the start has a text of its own, while the stop keeps the
  // text of its other failures.
  manager_->failing = {"connect"};
  EXPECT_EQ(start_helper_service(tools_).error(), "Failed to execute systemctl start: " + failure);
  EXPECT_EQ(stop_helper_service(tools_).error(), "Failed to stop service: " + failure);
}

// Without a known privilege level neither the direct way nor the prompt may be chosen, so the four
// operations return the text of the failure unchanged and do nothing.
TEST_F(HelperServiceTest, AFailedPrivilegeTestEndsEveryOperation) {
  elevation_->level_failure = "Failed to get process token: Access is denied. (os error 5)";
  // With the program in place, install and uninstall cannot end with the missing program's error
  // instead.
  place_service_program(0, program_dir_.path());
  registered(PState::Stopped);
  for (const auto& operation : {start_helper_service, stop_helper_service, install_helper_service, uninstall_helper_service}) {
    const auto done = operation(tools_);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), *elevation_->level_failure);
  }
  EXPECT_TRUE(elevation_->runs().empty());
  // The script writes this file when it runs, so its absence shows that the program was not
  // started directly either.
  EXPECT_FALSE(fs::exists(args_file()));
  EXPECT_EQ(fake_state(), PState::Stopped);
}

// Two places are searched, and the program beside the client wins. The sidecar copy still exists
// at the last check, so that check proves the order and not just the second place.
TEST_F(HelperServiceTest, TheServiceProgramIsFoundBesideTheClientOrInItsSidecarFolder) {
  EXPECT_FALSE(find_helper_service_exe(tools_).has_value());
  const auto sidecar = place_service_program(0, program_dir_.path() / "sidecar");
  EXPECT_EQ(find_helper_service_exe(tools_), sidecar);
  const auto beside = place_service_program(0, program_dir_.path());
  EXPECT_EQ(find_helper_service_exe(tools_), beside);
}

TEST_F(HelperServiceTest, InstallWithoutTheProgramFailsBeforeAnyPrompt) {
  for (const auto& operation : {install_helper_service, uninstall_helper_service}) {
    const auto done = operation(tools_);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "Service executable not found");
  }
  EXPECT_TRUE(elevation_->runs().empty());
  // An empty log means that the missing program is noticed before even the first "Installing
  // service from" line is written.
  EXPECT_TRUE(logs_.events().empty());
}

// No answer is set, so the fake prompt accepts. The elevated program is the service program itself
// with a single argument, not the service tool that start and stop use.
TEST_F(HelperServiceTest, InstallAndUninstallBehindThePrompt) {
  const auto program = place_service_program(0, program_dir_.path());
  ASSERT_TRUE(install_helper_service(tools_).has_value());
  ASSERT_TRUE(uninstall_helper_service(tools_).has_value());
  const auto runs = elevation_->runs();
  ASSERT_EQ(runs.size(), 2U);
  EXPECT_EQ(runs[0].program, program.string());
  EXPECT_EQ(runs[0].args, std::vector<std::string>{"install"});
  EXPECT_EQ(runs[1].args, std::vector<std::string>{"uninstall"});
  const std::string quoted = "\"" + program.string() + "\"";
  EXPECT_EQ(logs_.count(LogLevel::Info, "Installing service from: " + quoted), 1U);
  // One line after two operations: the install logs the privilege level and the uninstall does
  // not.
  EXPECT_EQ(logs_.count(LogLevel::Info, "Current privilege level: NotPrivileged"), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Running installer with elevation (pkexec)..."), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service installed successfully"), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Uninstalling service from: " + quoted), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Running uninstaller with elevation (pkexec)..."), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service uninstalled successfully"), 1U);
}

// A refusal, a run that did not start and a prompt that could not be shown all give Some(-1). The
// text in parentheses, or its absence, is what separates them, and is_elevation_refusal() accepts
// just the first.
TEST_F(HelperServiceTest, InstallFailuresNameTheExitCodeAndARefusal) {
  place_service_program(0, program_dir_.path());
  elevation_->answer = FakeElevation::refused();
  const auto refused = install_helper_service(tools_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Failed to install service with exit code: Some(-1) (elevation cancelled)");
  EXPECT_TRUE(is_elevation_refusal(refused.error()));
  EXPECT_EQ(uninstall_helper_service(tools_).error(),
            "Failed to uninstall service with exit code: Some(-1) (elevation cancelled)");

  elevation_->answer = FakeElevation::exited(1);
  const auto failed = install_helper_service(tools_);
  EXPECT_EQ(failed.error(), "Failed to install service with exit code: Some(1)");
  EXPECT_FALSE(is_elevation_refusal(failed.error()));
  elevation_->answer = FakeElevation::not_started();
  EXPECT_EQ(install_helper_service(tools_).error(), "Failed to install service with exit code: Some(-1)");

  // A prompt nobody could be shown is no refusal: the text gives the system's reason.
  elevation_->answer = FakeElevation::unavailable();
  const auto unavailable = install_helper_service(tools_);
  EXPECT_EQ(unavailable.error(),
            "Failed to install service with exit code: Some(-1) (no authentication agent could ask for the password)");
  EXPECT_FALSE(is_elevation_refusal(unavailable.error()));
  // The start goes through the same fake prompt, so the missing agent must not look like a refusal
  // there either.
  EXPECT_FALSE(is_elevation_refusal(start_helper_service(tools_).error()));
}

TEST_F(HelperServiceTest, ElevatedClientsRunTheServiceProgramDirectly) {
  elevation_->level = PrivilegeLevel::Elevated;
  place_service_program(0, program_dir_.path());
  ASSERT_TRUE(install_helper_service(tools_).has_value());
  EXPECT_EQ(test::read_file(args_file()), "install\n");
  EXPECT_EQ(logs_.count(LogLevel::Info, "Current privilege level: Elevated"), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Running installer directly (already elevated)..."), 1U);
  ASSERT_TRUE(uninstall_helper_service(tools_).has_value());
  EXPECT_EQ(test::read_file(args_file()), "uninstall\n");
  EXPECT_EQ(logs_.count(LogLevel::Info, "Running uninstaller directly (already elevated)..."), 1U);
  EXPECT_TRUE(elevation_->runs().empty());

  // Overwrites the script with one that exits with 1, so the program starts but reports a failure.
  place_service_program(1, program_dir_.path());
  EXPECT_EQ(install_helper_service(tools_).error(), "Failed to install service with exit code: Some(1)");
  EXPECT_EQ(uninstall_helper_service(tools_).error(), "Failed to uninstall service with exit code: Some(1)");

  // A program that cannot be run at all.
  fs::permissions(program_dir_.path() / platform::helper_service_program_name(), fs::perms(0644));
  // With mode 0644 the execute bits are gone and the launch itself fails. There is no exit code
  // then, so the text gives the system's error in place of "exit code".
  EXPECT_EQ(install_helper_service(tools_).error(), "Failed to run installer: Permission denied (os error 13)");
  EXPECT_EQ(uninstall_helper_service(tools_).error(), "Failed to run uninstaller: Permission denied (os error 13)");
}

// The commands, through the dispatcher, on the process-wide tools.
class ServiceCommands : public HelperServiceTest {
 protected:
  // The base class has filled tools_ by now. The commands take no tools argument, so the fakes
  // have to be installed for the whole process.
  ServiceCommands() { set_helper_service_tools(tools_); }
  // The process-wide tools share the fakes, whose hook may hold a pointer to this fixture. Putting
  // the system's tools back before the base members are destroyed keeps later tests from reaching
  // them.
  ~ServiceCommands() override {
    set_helper_service_tools({platform::make_system_service_manager(), platform::make_system_elevation(), {}});
  }

  // Runs a command with an empty argument object. A command that fails still gives an answer, with
  // ok false; a missing answer fails the test and yields a default one, so the caller can go on.
  CommandAnswer call(std::string_view name) {
    auto answer = dispatcher_.invoke_and_wait(name, Json::object());
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{});
  }

  Dispatcher dispatcher_{std::make_shared<AppState>()};
};

// The record is compared as text, so key order and spacing count too. "installed" is false just
// for the unregistered row, and "running" is true just for Running, so a starting service counts
// as not running yet.
TEST_F(ServiceCommands, StatusRecordFollowsTheBackend) {
  const std::pair<std::optional<PState>, std::string> cases[] = {
      {std::nullopt, R"({"installed":false,"running":false,"status":"NotInstalled"})"},
      {PState::Stopped, R"({"installed":true,"running":false,"status":"Stopped"})"},
      {PState::StopPending, R"({"installed":true,"running":false,"status":"Stopped"})"},
      {PState::StartPending, R"({"installed":true,"running":false,"status":"Starting"})"},
      {PState::Running, R"({"installed":true,"running":true,"status":"Running"})"},
  };
  for (const auto& [state, record] : cases) {
    // Clears the registration of the previous row, so a row without a state really has no service.
    manager_->service.reset();
    if (state) registered(*state);
    const CommandAnswer answer = call("get_service_status");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.text, record);
  }
}

TEST_F(ServiceCommands, ManagementCommandsAnswerNullOrThePlainErrorText) {
  // The fake install does not register anything, so the service must be there beforehand for the
  // start and stop to find it.
  registered(PState::Stopped);
  elevated_tool_works();
  place_service_program(0, program_dir_.path());
  // The order matters for the state: the start takes the service from Stopped to Running, and the
  // stop takes it back.
  for (const char* name : {"install_service", "start_service", "stop_service", "uninstall_service"}) {
    const CommandAnswer answer = call(name);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    EXPECT_EQ(answer.text, "null") << name;
  }
  EXPECT_EQ(logs_.count(LogLevel::Info, "Installing pelio service..."), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service installed successfully"), 2U);  // operation and command
  EXPECT_EQ(logs_.count(LogLevel::Info, "Starting pelio service..."), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service started"), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Stopping pelio service..."), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service stopped"), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Uninstalling pelio service..."), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service uninstalled successfully"), 2U);

  elevation_->answer = FakeElevation::refused();
  logs_.clear();
  const CommandAnswer refused = call("start_service");
  EXPECT_FALSE(refused.ok);
  // A plain JSON string, not an error record.
  EXPECT_EQ(refused.text, "Failed to start service: exit code Some(-1) (elevation cancelled)");
  // The command writes its own success line after the operation has succeeded, so a refusal must
  // not leave one.
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service started"), 0U);
}

}  // namespace
}  // namespace pelio
