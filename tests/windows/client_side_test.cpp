// The client's side on Windows: the pipe client against the service's own pipe server, and the
// elevation layer (Wine's user is an administrator with an elevated token, and Wine runs a
// "runas" program without a prompt).

#include <gtest/gtest.h>

#include <thread>

#include "core_process.h"
#include "ipc/ipc_server.h"
#include "platform/service_ipc.h"
#include "platform/elevation.h"
#include "platform/privileges.h"
#include "platform/ipc_client.h"
#include "platform/windows/win_util.h"
#include "platform/windows/account_ids.h"
#include "platform/windows/win_util.h"
#include "windows/windows_kit.h"

namespace pelio::test {
namespace {

class NoCore final : public helper::CoreControl {
 public:
  TextResult<void> start_core(const std::string&, const std::string&, std::uint32_t) override { return {}; }
  TextResult<void> stop_core(std::uint32_t) override { return {}; }
  void stop_core_process() override {}
  // Held for this process's own account, which therefore sees the process id.
  std::optional<helper::HeldCore> held_core() override {
    const auto own = platform::win::process_user_sid(::GetCurrentProcessId());
    const auto id = own ? platform::win::account_id_of_text(*own) : std::nullopt;
    return helper::HeldCore{42, id.value_or(0)};
  }
};

class PipeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<helper::IpcServer>(
        helper::IpcServerOptions{name_, std::chrono::seconds(5), platform::system_human_uid_range()}, core_);
    thread_ = std::thread([this] { helper::ipc_server_loop(*server_); });
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
  }

  // One request through the platform client, retried while the pipe is missing or busy.
  std::optional<std::string> request(const std::string& text) {
    std::optional<std::string> reply;
    wait_until([&] {
      auto connection = platform::ipc_connect(name_);
      if (!connection) return false;
      if (!(*connection)->write_all(text)) return false;
      auto read = (*connection)->read_reply(4096);
      if (read) reply = *read;
      return true;
    });
    return reply;
  }

  std::wstring name_ = L"\\\\.\\pipe\\pelio-client-test-" + std::to_wstring(::GetCurrentProcessId());
  NoCore core_;
  std::unique_ptr<helper::IpcServer> server_;
  std::thread thread_;
};

TEST_F(PipeClient, OneRequestOneReply) {
  EXPECT_EQ(request("VERSION"), "OK|" + std::string(platform::helper_service_version()));
  EXPECT_EQ(request("STATUS"), "OK|Running|42");
}

TEST_F(PipeClient, ABusyOrMissingPipeFailsAtOnce) {
  ASSERT_EQ(request("VERSION"), "OK|" + std::string(platform::helper_service_version()));
  // The service's server makes its next instance as soon as a client connects, so whether a
  // second client finds the pipe busy would be a race: the busy pipe is one of the test's own,
  // with a single instance, taken by a client that has not written yet.
  const std::wstring single = name_ + L"-single";
  platform::win::UniqueHandle instance(::CreateNamedPipeW(single.c_str(), PIPE_ACCESS_DUPLEX,
                                                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096,
                                                          4096, 0, nullptr));
  ASSERT_TRUE(instance);
  const auto holder = platform::ipc_connect(single);
  ASSERT_TRUE(holder.has_value());
  const auto busy = platform::ipc_connect(single);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, ERROR_PIPE_BUSY);

  const auto missing = platform::ipc_connect(L"\\\\.\\pipe\\pelio-no-such-pipe");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND);
}

TEST(Elevation, TheTokenSaysElevatedAndARunGivesItsExitCode) {
  auto elevation = platform::make_system_elevation();
  EXPECT_EQ(elevation->privilege_level(), platform::PrivilegeLevel::Elevated);
  const auto run = elevation->run_elevated({PELIO_TEST_CHILD, {"exit=5", "two words"}, true});
  EXPECT_EQ(run.outcome, platform::ElevatedRunResult::Outcome::Exited);
  EXPECT_EQ(run.exit_code, 5U);
  TempFolder folder;
  const auto missing = elevation->run_elevated({platform::win::narrow((folder.path() / "missing.exe").native()), {}, true});
  EXPECT_EQ(missing.outcome, platform::ElevatedRunResult::Outcome::NotStarted);
  EXPECT_EQ(missing.exit_code, platform::no_exit_code);
}

// TUN mode's prompt runs a command that only echoes a word: here the interpreter's echo, as no
// echo program exists to be started. The interpreter behind the prompt, and the service tool
// behind it, are the system's own by their full paths: a cmd.exe in the current folder (a
// stand-in that leaves a mark when it runs) is not the one started.
TEST(Elevation, TheEchoBehindThePromptRuns) {
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(length, 0U);
  const std::string folder = platform::win::narrow(std::wstring(system, length));
  EXPECT_EQ(platform::echo_request().program, folder + "\\cmd.exe");
  const auto control = platform::service_control_request("start", "Pelio_service");
  EXPECT_EQ(control.program, folder + "\\cmd.exe");
  EXPECT_EQ(control.args, (std::vector<std::string>{"/c", folder + "\\sc.exe", "start", "Pelio_service"}));

  TempFolder planted;
  std::filesystem::copy_file(PELIO_TEST_CHILD, planted.path() / "cmd.exe");
  const auto mark = planted.path() / "planted cmd ran";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PELIO_TEST_CHILD_MARK", mark.c_str()));
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(planted.path());
  const auto run = platform::make_system_elevation()->run_elevated(platform::echo_request());
  std::filesystem::current_path(previous);
  ::SetEnvironmentVariableW(L"PELIO_TEST_CHILD_MARK", nullptr);
  EXPECT_EQ(run.outcome, platform::ElevatedRunResult::Outcome::Exited);
  EXPECT_EQ(run.exit_code, 0U);
  EXPECT_FALSE(std::filesystem::exists(mark));
}

// The administrator check agrees with the token: under Wine every process is elevated.
TEST(Elevation, TheAdministratorCheckAgreesWithTheToken) {
  const bool elevated = platform::make_system_elevation()->privilege_level() == platform::PrivilegeLevel::Elevated;
  EXPECT_EQ(platform::can_administer_network(), elevated);
}

}  // namespace
}  // namespace pelio::test
