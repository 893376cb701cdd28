// The service's pipe server (the shared server code over the Windows listener) in this
// process, on a pipe of the test's own, with a core that only records.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core_process.h"
#include "ipc/ipc_server.h"
#include "platform/service_ipc.h"
#include "platform/windows/account_ids.h"
#include "platform/windows/win_util.h"
#include "utils/base64.h"
#include "windows/windows_kit.h"

namespace pelio::test {
namespace {

class RecordingCore final : public helper::CoreControl {
 public:
  TextResult<void> start_core(const std::string& config, const std::string&, std::uint32_t caller) override {
    last_config = config;
    last_caller = caller;
    return {};
  }
  TextResult<void> stop_core(std::uint32_t) override { return {}; }
  void stop_core_process() override {}
  std::optional<helper::HeldCore> held_core() override { return std::nullopt; }

  std::string last_config;
  std::atomic<std::uint32_t> last_caller{UINT32_MAX};
};

std::wstring fresh_pipe_name() {
  static std::atomic<int> counter{0};
  return L"\\\\.\\pipe\\pelio-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
}

class PipeServer : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds read_timeout = std::chrono::seconds(5)) {
    server_ = std::make_unique<helper::IpcServer>(
        helper::IpcServerOptions{name_, read_timeout, platform::system_human_uid_range()}, core_);
    thread_ = std::thread([this] { helper::ipc_server_loop(*server_); });
  }
  void TearDown() override { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }

  std::wstring name_ = fresh_pipe_name();
  RecordingCore core_;
  std::unique_ptr<helper::IpcServer> server_;
  std::thread thread_;
};

TEST_F(PipeServer, AnswersOneRequestPerConnection) {
  start();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pipe_request(name_, "VERSION"), "OK|" + std::string(platform::helper_service_version()));
  EXPECT_EQ(pipe_request(name_, " \t\n"), "ERR|Unknown command: ");
  EXPECT_EQ(pipe_request(name_, "STOP"), "OK|Stopped");
}

// The service reports itself running once the listener is open: a client that connects at
// that moment, one attempt and no wait for the name, is connected and answered once the server
// runs.
TEST_F(PipeServer, AnOpenedListenerTakesAClientBeforeTheServerRuns) {
  server_ = std::make_unique<helper::IpcServer>(
      helper::IpcServerOptions{name_, std::chrono::seconds(5), platform::system_human_uid_range()}, core_);
  auto listener = helper::open_server_socket(*server_);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  platform::win::UniqueHandle client(::CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                   OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client) << "no pipe to connect to, error " << ::GetLastError();
  thread_ = std::thread([this, socket = std::move(*listener)]() mutable {
    helper::ipc_server_loop(*server_, std::move(socket));
  });
  const std::string request = "VERSION";
  DWORD done = 0;
  ASSERT_TRUE(::WriteFile(client.get(), request.data(), static_cast<DWORD>(request.size()), &done, nullptr));
  std::string reply;
  char buffer[256];
  while (::ReadFile(client.get(), buffer, sizeof buffer, &done, nullptr) && done > 0) reply.append(buffer, done);
  EXPECT_EQ(reply, "OK|" + std::string(platform::helper_service_version()));
}

TEST_F(PipeServer, ACallerIsKnownByItsAccount) {
  start();
  const std::string config = "C:\\Users\\\xc3\xa9t\xc3\xa9\\config.yaml";
  EXPECT_EQ(pipe_request(name_, "START|" + base64_encode(config) + "|" + base64_encode("C:\\mihomo.exe")), "OK|Started");
  EXPECT_EQ(core_.last_config, config);
  // This process's own account, numbered as the service numbers file owners.
  const auto own = platform::win::process_user_sid(::GetCurrentProcessId());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(core_.last_caller.load(), platform::win::account_id_of_text(*own));
}

TEST_F(PipeServer, TheStopEndsAWaitForAClient) {
  start();
  ASSERT_EQ(pipe_request(name_, "VERSION"), "OK|" + std::string(platform::helper_service_version()));  // the server is waiting again
  const auto began = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

TEST_F(PipeServer, AClientThatSendsNothingHoldsUpNeitherTheStopNorTheOthers) {
  start(std::chrono::milliseconds(300));
  platform::win::UniqueHandle silent;
  ASSERT_TRUE(wait_until([&] {
    silent.reset(::CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    return static_cast<bool>(silent);
  }));
  // Dropped after the read timeout; the next client is served.
  EXPECT_EQ(pipe_request(name_, "VERSION"), "OK|" + std::string(platform::helper_service_version()));
  char byte = 0;
  DWORD n = 0;
  EXPECT_FALSE(::ReadFile(silent.get(), &byte, 1, &n, nullptr));

  // A silent client while the server stops.
  silent.reset();
  ASSERT_TRUE(wait_until([&] {
    silent.reset(::CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    return static_cast<bool>(silent);
  }));
  const auto began = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

TEST_F(PipeServer, ARequestIsCutAtTheMessageLimit) {
  start();
  // 4096 bytes of an unknown command; the rest is never read.
  const std::string request = "X" + std::string(4095, 'y') + "TAIL";
  const auto reply = pipe_request(name_, request);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, "ERR|Unknown command: " + request.substr(0, 4096));
}

}  // namespace
}  // namespace pelio::test
