// The socket server with the real core slot: the protocol over the socket, the stand-in core
// started, reported, replaced and stopped, the peer check, the silent client and the stop.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core_process.h"
#include "platform/service_ipc.h"
#include "service/service_kit.h"
#include "kit/http_client.h"

namespace pelio::helper {
namespace {

using test::b64;
namespace fs = std::filesystem;

class ServiceServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service's checks are made for root";
  }
  void TearDown() override { slot.stop_core_process(); }

  std::string start_request(const std::filesystem::path& config, const std::filesystem::path& core) const {
    return "START|" + b64(config.string()) + "|" + b64(core.string());
  }

  // Waits until a core started after the log held `from` bytes announces its controller and
  // the controller answers; its port, or 0.
  int answering_controller(std::size_t from) const {
    int port = 0;
    test::wait_until([&] { return (port = test::announced_controller_port(log.text(), from)) != 0; });
    if (port == 0) return 0;
    const bool answers =
        test::wait_until([&] { return pelio::test::http_request(port, "GET", "/version").status == 200; });
    return answers ? port : 0;
  }

  std::uint32_t running_pid(test::ServerRun& server) const {
    const auto status = server.request("STATUS");
    const std::string prefix = "OK|Running|";
    if (!status || status->rfind(prefix, 0) != 0) return 0;
    return static_cast<std::uint32_t>(std::stoul(status->substr(prefix.size())));
  }

  test::LogFile log;
  test::CoreFolder folder;
  test::TempDir configs;
  CoreProcessSlot slot{folder.dir.path()};
};

TEST_F(ServiceServer, VersionAndUnknownCommandsOverTheSocket) {
  test::ServerRun server(slot);
  EXPECT_EQ(server.request("VERSION"), test::version_reply());
  EXPECT_EQ(server.request("VERSION\n"), test::version_reply());
  EXPECT_EQ(server.request("version"), "ERR|Unknown command: version");
  EXPECT_EQ(server.request(" \n"), "ERR|Unknown command: ");
  // Only the first 4096 bytes of a request count.
  EXPECT_EQ(server.request(std::string(5000, 'X')), "ERR|Unknown command: " + std::string(4096, 'X'));
  // A request and a reply are logged as their first field, size and caller, never whole.
  const std::string caller = ", uid=" + std::to_string(::getuid()) + ", pid=" + std::to_string(::getpid());
  EXPECT_TRUE(log.wait_for("[IPC] Received request: VERSION (7 bytes)" + caller));
  EXPECT_TRUE(log.wait_for("[IPC] Sending response: OK (8 bytes)"));
  EXPECT_TRUE(log.wait_for("[IPC] Received request: XXXXXXXXXXXXXXXX... (4096 bytes)" + caller));
  EXPECT_TRUE(log.wait_for("[IPC] Sending response: ERR (4117 bytes)"));
  EXPECT_EQ(log.text().find(std::string(17, 'X')), std::string::npos);
}

TEST_F(ServiceServer, StartStatusStopRunsAndReapsTheCore) {
  test::ServerRun server(slot);
  const auto config = test::write_core_config(configs.path());

  EXPECT_EQ(server.request("STATUS"), "OK|Stopped");
  ASSERT_EQ(server.request(start_request(config, folder.core())), "OK|Started");
  ASSERT_NE(answering_controller(0), 0);
  const std::uint32_t pid = running_pid(server);
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(test::process_alive(pid));
  EXPECT_TRUE(log.wait_for("[CORE] start_core called: config=" + config.string() + ", core=" +
                           folder.core().string()));
  EXPECT_TRUE(log.wait_for("[CORE] Config dir: " + slot.account_folder(0).string()));
  EXPECT_TRUE(log.wait_for("[CORE] Core process spawned with PID: " + std::to_string(pid)));
  EXPECT_TRUE(log.wait_for("[CORE] Core process started successfully"));

  EXPECT_EQ(server.request("STOP"), "OK|Stopped");
  // Reaped, not only killed: no zombie is left and the id is free.
  EXPECT_FALSE(test::process_alive(pid));
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_EQ(server.request("STATUS"), "OK|Stopped");
  EXPECT_EQ(server.request("STOP"), "OK|Stopped");
}

// The core's arguments and its output in the log: labelled, a carriage return before the line
// feed dropped, a line that is not UTF-8 left out, the last line kept without its line feed.
TEST_F(ServiceServer, TheCoreGetsItsFolderAndFileAndItsOutputIsLogged) {
  const test::CoreFolder script(
      "echo \"args: $*\"\n"
      "printf 'bad line \\377\\376 here\\n'\n"
      "printf 'windows line\\r\\n'\n"
      "echo 'stderr line' >&2\n"
      "printf 'last line'\n"
      "exec sleep 600\n");
  CoreProcessSlot script_slot(script.dir.path());
  test::ServerRun server(script_slot);
  const auto config = configs.path() / "runtime.yaml";
  test::write_file(config, "mixed-port: 1\n");
  ASSERT_EQ(server.request(start_request(config, script.core())), "OK|Started");
  // The core runs in the service's own folder for this account, on a copy of the file.
  const auto own = script_slot.account_folder(0);
  EXPECT_TRUE(log.wait_for("[CORE] [mihomo stdout] args: -d " + own.string() + " -f " + (own / "config.yaml").string()));
  EXPECT_EQ(test::read_file(own / "config.yaml"), "mixed-port: 1\n");
  EXPECT_TRUE(log.wait_for("[CORE] [mihomo stdout] windows line"));
  EXPECT_TRUE(log.wait_for("[CORE] [mihomo stderr] stderr line"));
  EXPECT_EQ(server.request("STOP"), "OK|Stopped");
  EXPECT_TRUE(log.wait_for("[CORE] [mihomo stdout] last line"));
  EXPECT_EQ(log.text().find("bad line"), std::string::npos);

  // A file named without a folder is read from the service's working folder; the core still
  // gets the copy.
  const std::filesystem::path bare = "runtime.yaml";
  test::write_file(config, "mixed-port: 2\n");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(configs.path());
  const auto reply = server.request(start_request(bare, script.core()));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(reply, "OK|Started");
  EXPECT_EQ(test::read_file(own / "config.yaml"), "mixed-port: 2\n");
  script_slot.stop_core_process();
}

// A core that ends during its start is refused with how it ended and its last line, never
// reported started: it is reaped (not even a zombie stays), its folder goes and STATUS says it
// stopped. The readiness time is long: the refusal comes with the core's end, not with the time.
TEST_F(ServiceServer, ACoreThatEndsAtOnceIsRefusedWithItsExit) {
  struct Case {
    std::string script;
    std::string refusal;
  };
  const Case cases[] = {
      {"echo starting\necho 'config: bad key' >&2\nexit 3\n", "exit code 3), last output: config: bad key"},
      {"printf 'last words'\nkill -9 $$\n", "killed by signal 9), last output: last words"},
      {"exit 0\n", "exit code 0), last output: none"},
  };
  const auto config = configs.path() / "runtime.yaml";
  test::write_file(config, "mixed-port: 1\n");
  const std::string spawned = "[CORE] Core process spawned with PID: ";
  for (const auto& c : cases) {
    const test::CoreFolder script(c.script);
    CoreProcessSlot script_slot(script.dir.path());
    script_slot.set_readiness_time(std::chrono::minutes(5));
    test::ServerRun server(script_slot);
    const std::size_t from = log.text().size();
    EXPECT_EQ(server.request(start_request(config, script.core())), "ERR|Core exited before it was ready (" + c.refusal)
        << c.script;
    const auto text = log.text();
    const auto at = text.find(spawned, from);
    ASSERT_NE(at, std::string::npos);
    const auto pid = static_cast<std::uint32_t>(std::stoul(text.substr(at + spawned.size())));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << c.script;
    EXPECT_EQ(server.request("STATUS"), "OK|Stopped");
    EXPECT_FALSE(script_slot.held_core().has_value());
    EXPECT_FALSE(fs::exists(script_slot.account_folder(0)));
  }
}

// A core that ends by itself after its start (crashed, killed) is reaped at once: STATUS says it
// stopped, its folder goes, and the slot takes the next START.
TEST_F(ServiceServer, ACoreThatEndsLaterIsReapedAndReportedStopped) {
  test::ServerRun server(slot);
  const auto config = test::write_core_config(configs.path());
  for (int start = 0; start < 2; ++start) {
    ASSERT_EQ(server.request(start_request(config, folder.core())), "OK|Started");
    const auto pid = slot.held_pid().value();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    EXPECT_TRUE(log.wait_for("[CORE] Core process " + std::to_string(pid) + " ended by itself"));
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
    EXPECT_EQ(server.request("STATUS"), "OK|Stopped");
    EXPECT_FALSE(fs::exists(slot.account_folder(0)));
  }
}

TEST_F(ServiceServer, ANewStartReplacesTheRunningCore) {
  test::ServerRun server(slot);
  const auto first = test::write_core_config(configs.path());
  ASSERT_EQ(server.request(start_request(first, folder.core())), "OK|Started");
  const int first_port = answering_controller(0);
  ASSERT_NE(first_port, 0);
  const std::uint32_t first_pid = running_pid(server);

  test::TempDir other;
  const auto second = test::write_core_config(other.path());
  const std::size_t before_second = log.text().size();
  ASSERT_EQ(server.request(start_request(second, folder.core())), "OK|Started");
  EXPECT_FALSE(test::process_alive(first_pid));
  EXPECT_TRUE(log.wait_for("[CORE] Stopping existing core process..."));
  ASSERT_NE(answering_controller(before_second), 0);
  const std::uint32_t second_pid = running_pid(server);
  EXPECT_NE(second_pid, first_pid);
  EXPECT_TRUE(test::process_alive(second_pid));
}

// Refusals leave the running core alone and answer the texts the client shows.
TEST_F(ServiceServer, StartRefusesCoresAndConfigurationsItMustNotRun) {
  test::ServerRun server(slot);
  const auto config = test::write_core_config(configs.path());
  ASSERT_EQ(server.request(start_request(config, folder.core())), "OK|Started");
  const std::uint32_t pid = running_pid(server);

  // A core of the same name elsewhere, and a link in the service's folder that leads there.
  test::CoreFolder elsewhere;
  EXPECT_EQ(server.request(start_request(config, elsewhere.core())),
            "ERR|Core binary not found: " + elsewhere.core().string());
  const auto link = folder.dir.path() / "core-link";
  std::filesystem::create_symlink(elsewhere.core(), link);
  EXPECT_EQ(server.request(start_request(config, link)), "ERR|Core binary not found: " + link.string());
  // A link to the right core is followed: what counts is where it leads.
  const auto good_link = configs.path() / "mihomo";
  std::filesystem::create_symlink(folder.core(), good_link);

  EXPECT_EQ(server.request(start_request(config, folder.dir.path() / "missing")),
            "ERR|Core binary not found: " + (folder.dir.path() / "missing").string());
  EXPECT_EQ(server.request(start_request(configs.path() / "missing.yaml", folder.core())),
            "ERR|Config file not found: " + (configs.path() / "missing.yaml").string());
  EXPECT_EQ(server.request(start_request(configs.path(), folder.core())),
            "ERR|Config file not found: " + configs.path().string());

  // A configuration reached through a link is not followed.
  const auto config_link = configs.path() / "link.yaml";
  std::filesystem::create_symlink(config, config_link);
  EXPECT_EQ(server.request(start_request(config_link, folder.core())),
            "ERR|Config file not found: " + config_link.string());

  // A core, its folder or a folder above it that others than root can change: the reply names
  // the first one found from the root down.
  const std::string changeable = "ERR|Core binary or a folder above it can be changed by others than root: ";
  ::chmod(folder.core().c_str(), 0775);
  EXPECT_EQ(server.request(start_request(config, folder.core())), changeable + folder.core().string());
  ::chmod(folder.core().c_str(), 0755);
  ::chmod(folder.dir.path().c_str(), 0757);
  EXPECT_EQ(server.request(start_request(config, folder.core())), changeable + folder.dir.path().string());
  ::chmod(folder.dir.path().c_str(), 0755);

  EXPECT_EQ(server.request("STATUS"), "OK|Running|" + std::to_string(pid));
  EXPECT_TRUE(test::process_alive(pid));
  EXPECT_TRUE(log.wait_for("[CORE] Core binary not found: " + elsewhere.core().string()));

  EXPECT_EQ(server.request(start_request(config, good_link)), "OK|Started");
  EXPECT_FALSE(test::process_alive(pid));
}

// A core whose folder lies below a folder that another account can change: that account could
// rename the core's folder away and put its own in its place between the check and the start.
// Refused, naming the first such folder from the root down; the same tree, root's alone, runs.
TEST_F(ServiceServer, StartRefusesACoreBelowAFolderOthersCanChange) {
  constexpr uid_t other_account = 4242;
  test::TempDir tree(test::root_only_scratch());
  const auto opt = tree.path() / "opt";
  const auto theirs = tree.path() / "theirs";
  for (const auto& folder : {opt / "pelio", theirs / "pelio"}) {
    fs::create_directories(folder);
    fs::copy_file(PELIO_SERVICE_TEST_CORE, folder / platform::core_executable_name());
  }
  for (const auto& entry : fs::recursive_directory_iterator(tree.path())) ::chmod(entry.path().c_str(), 0755);
  ::chmod(tree.path().c_str(), 0755);
  ASSERT_EQ(::chown(theirs.c_str(), other_account, other_account), 0);
  fs::create_directory_symlink(theirs, tree.path() / "via");
  const auto config = test::write_core_config(configs.path());

  struct Case {
    std::string name;
    std::function<void()> make;
    fs::path service_folder;
    std::string reply;
  };
  const std::string changeable = "ERR|Core binary or a folder above it can be changed by others than root: ";
  const std::vector<Case> cases = {
      {"parent writable by others", [&] { ::chmod(opt.c_str(), 0757); }, opt / "pelio", changeable + opt.string()},
      {"parent writable by its group", [&] { ::chmod(opt.c_str(), 0775); }, opt / "pelio", changeable + opt.string()},
      {"parent owned by another account", [&] { ASSERT_EQ(::chown(opt.c_str(), other_account, 0), 0); }, opt / "pelio",
       changeable + opt.string()},
      {"a link into another account's folder", [] {}, tree.path() / "via" / "pelio", changeable + theirs.string()},
      {"root's alone", [] {}, opt / "pelio", "OK|Started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    CoreProcessSlot tree_slot(c.service_folder);
    test::ServerRun server(tree_slot);
    EXPECT_EQ(server.request(start_request(config, c.service_folder / platform::core_executable_name())), c.reply);
    server.stop();
    tree_slot.stop_core_process();
    ASSERT_EQ(::chown(opt.c_str(), 0, 0), 0);
    ::chmod(opt.c_str(), 0755);
  }
}

TEST_F(ServiceServer, ASpawnFailureLeavesTheSlotEmpty) {
  test::ServerRun server(slot);
  const auto config = test::write_core_config(configs.path());
  ASSERT_EQ(server.request(start_request(config, folder.core())), "OK|Started");
  const std::uint32_t pid = running_pid(server);

  // Executable bits gone: the check passes, the spawn fails after the old core was ended.
  ::chmod(folder.core().c_str(), 0644);
  EXPECT_EQ(server.request(start_request(config, folder.core())),
            "ERR|Failed to spawn core process: Permission denied (os error 13)");
  EXPECT_FALSE(test::process_alive(pid));
  EXPECT_EQ(server.request("STATUS"), "OK|Stopped");
}

// Only root and human accounts are served; anyone else is closed on without a reply.
TEST_F(ServiceServer, PeersOutsideTheHumanAccountsAreClosedUnanswered) {
  test::ServerRun server(slot);
  ASSERT_EQ(server.request("VERSION"), test::version_reply());
  struct stat st{};
  ASSERT_EQ(::stat(server.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(::stat(server.socket().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const auto reply_as = [&](std::uint32_t uid) {
    return test::run_as_user(uid, [&] {
      const auto reply = server.request("VERSION");
      if (!reply) return 2;
      if (reply->empty()) return 3;
      return *reply == test::version_reply() ? 0 : 4;
    });
  };
  EXPECT_EQ(reply_as(65534), 3);
  EXPECT_EQ(reply_as(999), 3);
  EXPECT_EQ(reply_as(1000), 0);
  EXPECT_EQ(reply_as(60000), 0);
  EXPECT_NE(log.text().find("[IPC] Client refused, uid=65534, pid="), std::string::npos);
  EXPECT_EQ(server.request("VERSION"), test::version_reply());
}

// A path is the client's to choose: one with a line feed in it stays on its own line.
TEST_F(ServiceServer, APathCannotForgeALogLine) {
  test::ServerRun server(slot);
  const std::string path = "/nonexistent\n[1700000000] [CORE] Core process started successfully";
  const std::string reply = "ERR|Config file not found: " + path;
  EXPECT_EQ(server.request("START|" + test::b64(path) + "|" + test::b64(folder.core().string())), reply);
  EXPECT_TRUE(log.wait_for("[IPC] Sending response: ERR (" + std::to_string(reply.size()) + " bytes)"));
  EXPECT_EQ(log.text().find("\n[1700000000]"), std::string::npos);
  EXPECT_NE(log.text().find("[CORE] Config file not found: /nonexistent\\x0a[1700000000] [CORE] Core process started"),
            std::string::npos);
}

TEST_F(ServiceServer, ASilentClientIsDroppedAndTheNextOneServed) {
  test::ServerRun server(slot, std::chrono::milliseconds(300));
  // Connects and writes nothing.
  std::optional<std::string> silent_reply;
  // Joined however the test ends: the server drops the client within its read timeout.
  std::jthread silent([&] { silent_reply = test::ipc_request(server.socket(), ""); });
  ASSERT_TRUE(log.wait_for("[IPC] Client connected"));
  EXPECT_EQ(server.request("VERSION"), test::version_reply());
  silent.join();
  EXPECT_EQ(silent_reply, "");
  EXPECT_TRUE(log.wait_for("[IPC] read failed or empty, success=0, bytes_read=0, error=110"));
}

TEST_F(ServiceServer, AClientThatClosesWithoutWritingGetsNoReply) {
  test::ServerRun server(slot);
  ASSERT_EQ(server.request("VERSION"), test::version_reply());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, server.socket().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_TRUE(log.wait_for("[IPC] read failed or empty, success=1, bytes_read=0, error=0"));
  EXPECT_EQ(server.request("VERSION"), test::version_reply());
}

TEST_F(ServiceServer, StopEndsTheServerWhileItWaitsForAClientOrARequest) {
  {
    test::ServerRun server(slot);
    ASSERT_TRUE(log.wait_for("[IPC] Pipe created successfully, waiting for client..."));
    server.stop();
    EXPECT_FALSE(test::socket_accepts(server.socket()));
  }
  EXPECT_TRUE(log.wait_for("[IPC] IPC server stopped"));
  EXPECT_TRUE(log.wait_for("IPC server thread exiting"));

  // A silent client with a long read timeout does not hold the stop up.
  test::ServerRun server(slot, std::chrono::minutes(10));
  // However the test ends, the server stops before the client is waited for.
  std::jthread silent([&] { test::ipc_request(server.socket(), ""); });
  struct StopFirst {
    test::ServerRun& server;
    ~StopFirst() { server.stop(); }
  } stop_first{server};
  ASSERT_TRUE(log.wait_for("[IPC] Client connected"));
  server.stop();
  silent.join();
  EXPECT_TRUE(log.wait_for("[IPC] read failed or empty, success=0, bytes_read=0, error=4"));
}

}  // namespace
}  // namespace pelio::helper
