// The headless program as a user runs it: started, driven over the bridge, stopped by a signal.

#include <csignal>
#include <unistd.h>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/child_process.h"
#include "kit/http_client.h"
#include "kit/temp_data_home.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;

TEST(Serve, StopSignalRunsTheCleanupAndStopsTheCore) {
  test::TempDataHome home;
  const int port = test::free_loopback_port();
  ::setenv("PELIO_BRIDGE_TOKEN", "serve-test-token", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);  // the clean-up clears the system proxy
  const auto out = home.data_home() / "serve.out";
  auto child = test::ChildProcess::spawn({PELIO_PROGRAM, {"--serve", "--port", std::to_string(port)}, out, {}});
  ::unsetenv("PELIO_BRIDGE_TOKEN");
  ::unsetenv("GSETTINGS_BACKEND");
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(test::wait_until([&] { return test::read_text_file(out).find("http://127.0.0.1:") != std::string::npos; }, 10s));

  auto invoke = [&](const std::string& cmd) {
    return test::http_request(port, "POST", "/__bridge/invoke", R"({"cmd":")" + cmd + R"("})",
                              {{"X-Pelio-Token", "serve-test-token"}});
  };
  auto started = invoke("start_core");
  ASSERT_EQ(started.status, 200);
  const auto status = nlohmann::json::parse(started.body);
  ASSERT_TRUE(status.contains("ok")) << started.body;
  ASSERT_TRUE(status["ok"]["running"].get<bool>());
  // The core's controller port, from the configuration the start wrote.
  const auto config = test::read_text_file(home.data_home() / "com.tesk.Pelio" / "mihomo" / "config.yaml");
  ASSERT_FALSE(config.empty());

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  const auto code = child->wait_exit(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);

  // The sidecar core went with it: no process is left running on this data folder.
  bool core_left = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto cmdline = test::read_text_file(entry.path() / "cmdline");
    if (cmdline.find(home.data_home().string()) != std::string::npos && cmdline.find("-f") != std::string::npos) {
      core_left = true;
    }
  }
  EXPECT_FALSE(core_left);
}

TEST(Serve, DiagnosticInformationReportsThisSystem) {
  test::TempDataHome home;
  const int port = test::free_loopback_port();
  ::setenv("PELIO_BRIDGE_TOKEN", "serve-test-token", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);  // never the desktop's real proxy settings
  const auto out = home.data_home() / "serve.out";
  auto child = test::ChildProcess::spawn({PELIO_PROGRAM, {"--serve", "--port", std::to_string(port)}, out, {}});
  ::unsetenv("PELIO_BRIDGE_TOKEN");
  ::unsetenv("GSETTINGS_BACKEND");
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(test::wait_until([&] { return test::read_text_file(out).find("http://127.0.0.1:") != std::string::npos; }, 10s));

  auto reply = test::http_request(port, "POST", "/__bridge/invoke", R"({"cmd":"get_diagnostic_info"})",
                                  {{"X-Pelio-Token", "serve-test-token"}});
  ASSERT_EQ(reply.status, 200);
  const auto info = nlohmann::json::parse(reply.body);
  ASSERT_TRUE(info.contains("ok")) << reply.body;
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(info["ok"]["system"]["os"], "linux");
  EXPECT_EQ(info["ok"]["system"]["hostname"], std::string(host));
  EXPECT_EQ(info["ok"]["proxyStatus"]["systemProxyEnabled"], false);
  EXPECT_TRUE(info["ok"]["coreVersion"].is_null());  // no core started

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  EXPECT_EQ(child->wait_exit(30s).value_or(-1), 0);
}

}  // namespace
}  // namespace pelio
