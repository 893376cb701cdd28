// The headless program as a user runs it: started, driven over the bridge, stopped by a signal.

#include <csignal>
#include <unistd.h>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <sstream>
#include <vector>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/child_process.h"
#include "kit/http_client.h"
#include "kit/temp_data_home.h"
#include "utils/logger.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;

// Starts `pelio --serve` on `port` with the test token and its data in `home`, GSettings in
// memory (the clean-up clears the system proxy: never the desktop's real settings), and waits
// until it prints its address.
std::expected<test::ChildProcess, std::string> start_serve(const test::TempDataHome& home, int port) {
  ::setenv("PELIO_BRIDGE_TOKEN", "serve-test-token", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  const auto out = home.data_home() / "serve.out";
  auto child = test::ChildProcess::spawn({PELIO_PROGRAM, {"--serve", "--port", std::to_string(port)}, out, {}});
  ::unsetenv("PELIO_BRIDGE_TOKEN");
  ::unsetenv("GSETTINGS_BACKEND");
  if (!child) return std::unexpected(child.error());
  if (!test::wait_until([&] { return test::read_text_file(out).find("http://127.0.0.1:") != std::string::npos; }, 10s)) {
    return std::unexpected("no address printed: " + test::read_text_file(out));
  }
  return child;
}

// Starts the core over the bridge. The default configuration's ports are fixed, so a core that
// another test of this program runs at the same moment holds them: the start is tried again
// until that one has ended.
nlohmann::json start_core_over_bridge(int port) {
  nlohmann::json status;
  test::wait_until(
      [&] {
        const auto reply = test::http_request(port, "POST", "/__bridge/invoke", R"({"cmd":"start_core"})",
                                              {{"X-Pelio-Token", "serve-test-token"}});
        status = reply.status == 200 ? nlohmann::json::parse(reply.body) : nlohmann::json();
        return status.contains("ok");
      },
      60s, 200ms);
  return status;
}

TEST(Serve, StopSignalRunsTheCleanupAndStopsTheCore) {
  test::TempDataHome home;
  const int port = test::free_loopback_port();
  auto child = start_serve(home, port);
  ASSERT_TRUE(child) << child.error();

  const auto status = start_core_over_bridge(port);
  ASSERT_TRUE(status.contains("ok")) << status.dump();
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

// Processes whose command line names this data folder with "-f": the sidecar core of that client.
std::vector<int> cores_on(const std::filesystem::path& data_home) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto cmdline = test::read_text_file(entry.path() / "cmdline");
    if (cmdline.find(data_home.string()) == std::string::npos || cmdline.find("-f") == std::string::npos) continue;
    // The core's keeper is this program again and carries the core's command line: not a core.
    std::error_code unreadable;
    if (std::filesystem::equivalent(entry.path() / "exe", PELIO_PROGRAM, unreadable)) continue;
    // A zombie is gone already, only not yet collected by whoever adopted it.
    const auto stat = test::read_text_file(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    found.push_back(std::atoi(entry.path().filename().c_str()));
  }
  return found;
}

// A killed client gets no chance to stop its core: the core must go by itself, or it would keep
// its ports for the next client, which cannot steer it without its secret.
TEST(Serve, TheCoreEndsWithAKilledClient) {
  test::TempDataHome home;
  const int port = test::free_loopback_port();
  auto child = start_serve(home, port);
  ASSERT_TRUE(child) << child.error();

  const auto status = start_core_over_bridge(port);
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  ASSERT_TRUE(status["ok"]["running"].get<bool>()) << status.dump();
  ASSERT_EQ(cores_on(home.data_home()).size(), 1u);

  child->kill();
  EXPECT_TRUE(test::wait_until([&] { return cores_on(home.data_home()).empty(); }, 10s));
  for (const int pid : cores_on(home.data_home())) ::kill(pid, SIGKILL);
}

// Calls a hostile page could make: they get clear errors, and the client goes on answering.
TEST(Serve, HostileCallsAreRefusedAndTheClientStaysUp) {
  test::TempDataHome home;
  const int port = test::free_loopback_port();
  auto child = start_serve(home, port);
  ASSERT_TRUE(child) << child.error();
  auto invoke = [&](const std::string& body) {
    return test::http_request(port, "POST", "/__bridge/invoke", body, {{"X-Pelio-Token", "serve-test-token"}});
  };

  std::string deep = R"({"cmd":"get_version","args":{"x":)";
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  auto nested = invoke(deep);
  EXPECT_EQ(nested.status, 400);
  EXPECT_NE(nested.body.find("nesting deeper than 256 levels"), std::string::npos) << nested.body;

  auto zero = invoke(R"({"cmd":"decrypt_diagnostic_file","args":{"filePath":"/dev/zero","password":"pw"}})");
  EXPECT_EQ(zero.status, 200);
  EXPECT_NE(zero.body.find("Not a regular file: /dev/zero"), std::string::npos) << zero.body;

  // Settings imported from a text nested as deep are refused by their own reader.
  const std::string deep_settings = std::string(100000, '[');
  auto imported = invoke(nlohmann::json{{"cmd", "import_settings"}, {"args", {{"json", deep_settings}}}}.dump());
  EXPECT_EQ(imported.status, 200);
  EXPECT_NE(imported.body.find("Failed to parse settings: recursion limit exceeded"), std::string::npos) << imported.body;

  auto version = invoke(R"({"cmd":"get_version"})");
  EXPECT_EQ(version.status, 200);
  EXPECT_NE(version.body.find("\"ok\""), std::string::npos) << version.body;
  EXPECT_TRUE(child->running());

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  EXPECT_EQ(child->wait_exit(30s).value_or(-1), 0);
}

// A second client on the port of a running one says the port is taken and ends with a failure,
// instead of listening beside it (the system would hand it half of the page's connections).
TEST(Serve, ASecondClientOnATakenPortSaysSoAndEnds) {
  test::TempDataHome home;
  const int port = test::free_loopback_port();
  auto first = start_serve(home, port);
  ASSERT_TRUE(first) << first.error();

  test::TempDataHome other_home;
  const auto out = other_home.data_home() / "second.out";
  const auto err = other_home.data_home() / "second.err";
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  auto second = test::ChildProcess::spawn({PELIO_PROGRAM, {"--serve", "--port", std::to_string(port)}, out, err});
  ::unsetenv("GSETTINGS_BACKEND");
  ASSERT_TRUE(second) << second.error();
  const auto code = second->wait_exit(20s);
  ASSERT_TRUE(code.has_value()) << "the second client kept running";
  EXPECT_NE(*code, 0);
  EXPECT_NE(test::read_text_file(err).find("cannot listen on 127.0.0.1:" + std::to_string(port) + ": the port is taken"),
            std::string::npos)
      << test::read_text_file(err);
  EXPECT_EQ(test::read_text_file(out).find("http://127.0.0.1:"), std::string::npos);
  // It ended before its start-up touched a data folder.
  EXPECT_FALSE(std::filesystem::exists(other_home.data_home() / "com.tesk.Pelio" / "logs"));

  // Every call reaches the first one.
  for (int call = 0; call < 20; ++call) {
    const auto reply = test::http_request(port, "POST", "/__bridge/invoke", R"({"cmd":"get_version"})",
                                          {{"X-Pelio-Token", "serve-test-token"}});
    EXPECT_EQ(reply.status, 200) << call;
  }
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  EXPECT_EQ(first->wait_exit(30s).value_or(-1), 0);
}

// The decoded lines of every log file the program wrote into `log_dir`.
std::string decoded_logs(const std::filesystem::path& log_dir) {
  std::string text;
  std::error_code error;
  for (std::filesystem::directory_iterator it(log_dir, error), end; !error && it != end; it.increment(error)) {
    std::istringstream lines(test::read_text_file(it->path()));
    for (std::string line; std::getline(lines, line);) {
      if (auto decoded = decode_log_line(line)) text += *decoded + "\n";
    }
  }
  return text;
}

// --serve runs the desktop's start-up less the window: the log in the data folder, the country
// database opened in the background and the network monitor started; no tray is tried.
TEST(Serve, StartsUpAsTheDesktopDoesWithoutAWindow) {
  test::TempDataHome home;
  const int port = test::free_loopback_port();
  auto child = start_serve(home, port);
  ASSERT_TRUE(child) << child.error();

  const auto log_dir = home.data_home() / "com.tesk.Pelio" / "logs";
  const auto has = [&](std::string_view line) { return decoded_logs(log_dir).find(line) != std::string::npos; };
  EXPECT_TRUE(test::wait_until([&] { return has("[NetworkMonitor] Started") && has("Network monitor started"); }, 20s))
      << decoded_logs(log_dir);
  // The country database beside the program (built there when its source package is
  // installed) is found and opened; without it the task says so.
  const bool shipped = std::filesystem::exists(std::filesystem::path(PELIO_PROGRAM).parent_path() / "geoip.metadb");
  EXPECT_TRUE(test::wait_until([&] { return has(shipped ? "GeoIP database initialized" : "GeoIP database missing"); }, 20s))
      << decoded_logs(log_dir);
  const auto logs = decoded_logs(log_dir);
  EXPECT_NE(logs.find("Global AppHandle initialized"), std::string::npos);
  EXPECT_EQ(logs.find("system tray"), std::string::npos);
  EXPECT_EQ(logs.find("Main window shown"), std::string::npos);
  // From the first start on, the data folder, its logs and the day's file are the user's alone.
  namespace fs = std::filesystem;
  const auto mode_of = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; };
  EXPECT_EQ(mode_of(log_dir.parent_path()), fs::perms(0700));
  EXPECT_EQ(mode_of(log_dir), fs::perms(0700));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(log_dir)) {
    ++files;
    EXPECT_EQ(mode_of(entry.path()), fs::perms(0600)) << entry.path();
  }
  EXPECT_GE(files, 1U);

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  EXPECT_EQ(child->wait_exit(30s).value_or(-1), 0);
}

TEST(Serve, DiagnosticInformationReportsThisSystem) {
  test::TempDataHome home;
  const int port = test::free_loopback_port();
  auto child = start_serve(home, port);
  ASSERT_TRUE(child) << child.error();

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

// The headless back end must not carry the desktop window's toolkit, web engine or speech
// libraries, neither at start nor once pages have called it.
TEST(Serve, MapsNoToolkitWebEngineOrSpeechLibrary) {
  test::TempDataHome home;
  const int port = test::free_loopback_port();
  auto child = start_serve(home, port);
  ASSERT_TRUE(child) << child.error();
  for (const char* call : {R"({"cmd":"get_version"})", R"({"cmd":"get_platform_info"})", R"({"cmd":"get_diagnostic_info"})"}) {
    const auto reply = test::http_request(port, "POST", "/__bridge/invoke", call, {{"X-Pelio-Token", "serve-test-token"}});
    EXPECT_EQ(reply.status, 200) << call;
  }
  EXPECT_EQ(test::http_request(port, "GET", "/", "", {{"X-Pelio-Token", "serve-test-token"}}).status, 200);

  const auto maps = test::read_text_file("/proc/" + std::to_string(child->pid()) + "/maps");
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << "the map of the process was not read";
  for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgdk-3", "libdbusmenu", "libflite",
                              "libspeechd", "libgstreamer", "pelio-desktop"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
  }

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  EXPECT_EQ(child->wait_exit(30s).value_or(-1), 0);
}

}  // namespace
}  // namespace pelio
