// The core manager with the stand-in core as a real child process.

#include <thread>

#include "config/mihomo/controller_access.h"
#include "corectl_fixture.h"
#include "events/emitter_config.h"
#include "kit/answer_server.h"
#include "kit/fake_clock.h"
#include "kit/http_client.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CoreConfigText;

// Drives a CoreManager end to end against a real child process. A typical test writes a
// configuration into a temporary folder, calls start, stop, restart or try_restart, and then
// checks what the manager reports against evidence from outside it: /proc, answers of the
// controller over HTTP, the rewritten configuration file and the captured log. GoogleTest builds
// the fixture anew for each test, so restart counts, modes and files do not carry over from one
// test to the next.
class CoreManagerTest : public test::CoreTest {
 protected:
  // Runs before each test body. A test that needs another limit calls set_timings again before its
  // start, as the one for a core that never listens does.
  CoreManagerTest() { manager_.set_timings(short_timings()); }

  // Only names the path. The file exists once a test has written it, and that has to happen before
  // the start, which reads the ports from it and writes a secret into it.
  fs::path config_file() const { return folder_.path() / "config.yaml"; }

  CoreManager manager_;
  test::TempDir folder_;
};

TEST_F(CoreManagerTest, FreshManagerReportsNotRunningWithoutAskingTheController) {
  EXPECT_EQ(core_status_to_value(manager_.get_status()),
            R"({"running":false,"mode":"NotRunning","version":null,"uptime":null,"service_mode":false})");
  EXPECT_FALSE(manager_.is_alive());
  // The missing log line is the evidence here: is_alive has to answer false from the manager's own
  // state, without sending a request.
  EXPECT_FALSE(logs_.contains("[Core API]"));  // no health check was made
  // The address that holds before any start or set_api has supplied another one.
  EXPECT_EQ(manager_.get_api().base_url(), "http://127.0.0.1:9090");
}

TEST_F(CoreManagerTest, StartRunsTheCoreOnItsConfigurationAndStopReapsIt) {
  CoreConfigText config;
  write_config(config_file(), config);
  ASSERT_TRUE(manager_.start(core_path(), config_file()).has_value());

  const CoreStatus status = manager_.get_status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.mode, CoreMode::Sidecar);
  EXPECT_TRUE(status.version.has_value());
  // Compares an optional with a value, so an empty uptime fails as well. Zero means that less than
  // one whole second has passed since the start.
  EXPECT_EQ(status.uptime, 0U);
  EXPECT_TRUE(manager_.is_alive());
  // The client uses the configuration's controller, with the secret this start wrote into the
  // file in place of the one it had.
  const auto [base_url, secret] = manager_.get_api_endpoint();
  EXPECT_EQ(base_url, "http://127.0.0.1:" + std::to_string(config.controller_port));
  ASSERT_TRUE(secret.has_value());
  EXPECT_NE(secret, config.secret);
  EXPECT_EQ(get_controller_secret(config_file()), secret);

  // Kept while the core runs, because the checks after the stop still need the number to look for
  // the process and its log line.
  const auto pid = manager_.child_pid();
  ASSERT_TRUE(pid.has_value());
  // The started program is the executable given, with the core's command line.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe"), core_path());
  std::string cmdline = test::read_file("/proc/" + std::to_string(*pid) + "/cmdline");
  // The kernel ends each argument in cmdline with a NUL, the last one included, which is why the
  // expected text ends with a space.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_EQ(cmdline, core_path().string() + " -d " + folder_.path().string() + " -f " + config_file().string() + " ");
  // The core's output reaches the log.
  EXPECT_TRUE(logs_.wait_for("[stdout] ").has_value());

  ASSERT_TRUE(manager_.stop().has_value());
  EXPECT_TRUE(test::process_gone(*pid));
  EXPECT_EQ(manager_.mode(), CoreMode::NotRunning);
  EXPECT_FALSE(manager_.get_status().uptime.has_value());
  // Counted rather than just looked for, so a stop that reported the kill twice would fail too.
  EXPECT_EQ(logs_.count(LogLevel::Info, "Sidecar killed (PID: " + std::to_string(*pid) + ")"), 1U);
  // Waited for, since this line may arrive after stop has returned. Signal 9 is SIGKILL, and a
  // process ended by a signal has no exit code, hence None.
  EXPECT_TRUE(logs_.wait_for("Mihomo process terminated: TerminatedPayload { code: None, signal: Some(9) }").has_value());
}

// Every start, the restart's included, draws a secret of its own: the one the file had before
// and the one of the start before no longer open the running core.
TEST_F(CoreManagerTest, EveryStartDrawsAFreshSecretThatNoEarlierOneOpens) {
  CoreConfigText config;
  write_config(config_file(), config);
  // Reads the port from the file on each call, as a start may have moved it. Without a secret no
  // Authorization header is sent at all.
  const auto status_with = [&](const std::optional<std::string>& secret) {
    std::map<std::string, std::string> headers;
    if (secret) headers["Authorization"] = "Bearer " + *secret;
    return test::http_request(get_controller_port(config_file()), "GET", "/version", {}, headers).status;
  };
  // Begins with the secret the file was written with, so the first round already checks one that
  // must be refused. The rounds then check one, two and three earlier secrets.
  std::vector<std::optional<std::string>> seen{config.secret};
  for (const char* how : {"start", "start after a stop", "restart"}) {
    SCOPED_TRACE(how);
    if (std::string_view(how) == "restart") {
      ASSERT_TRUE(manager_.restart(core_path(), config_file()).has_value());
    } else {
      ASSERT_TRUE(manager_.start(core_path(), config_file()).has_value());
    }
    const auto secret = manager_.get_api_endpoint().second;
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(secret->size(), 32U);
    for (const auto& earlier : seen) {
      EXPECT_NE(secret, earlier);
      EXPECT_EQ(status_with(earlier), 401);
    }
    EXPECT_EQ(status_with(secret), 200);
    seen.push_back(secret);
    // Only the first round stops its core. The second start therefore finds none running, and the
    // restart finds the one the second round left, so both situations are covered.
    if (std::string_view(how) == "start") {
      ASSERT_TRUE(manager_.stop().has_value());
    }
  }
}

TEST_F(CoreManagerTest, TheExecutableGivenIsTheOneStarted) {
  // Another copy of the core elsewhere: the start must not fall back to some other path.
  test::TempDir elsewhere;
  const fs::path other = elsewhere.path() / "core-copy";
  // The copy has another folder and another name, so the exe link of the process can tell the two
  // executables apart.
  fs::copy_file(core_path(), other);
  write_config(config_file(), CoreConfigText{});
  ASSERT_TRUE(manager_.start(other, config_file()).has_value());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*manager_.child_pid()) + "/exe"), other);
}

TEST_F(CoreManagerTest, ACoreThatExitsWithCodeOneGivesE3001AndIsReaped) {
  write_config(config_file(), CoreConfigText{}, R"({"exit_code": 1, "exit_after_ms": 0, "listen": false})");
  auto started = manager_.start(core_path(), config_file());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code(), "E3001");
  EXPECT_EQ(started.error().first(), "1");  // the exit code it carries
  EXPECT_EQ(started.error().message_text(), "Core process exited with code 1");
  EXPECT_EQ(manager_.mode(), CoreMode::NotRunning);
  EXPECT_FALSE(manager_.child_pid().has_value());

  // The manager no longer holds a pid after the failure, so the pid comes from the fixture's
  // record of spawned processes.
  const auto pids = spawned_pids();
  ASSERT_EQ(pids.size(), 1U);
  EXPECT_TRUE(test::process_gone(pids[0]));
  EXPECT_EQ(logs_.count(LogLevel::Warn, "Mihomo process terminated: TerminatedPayload { code: Some(1), signal: None } "
                                        "(exit_code=1, hex=0x00000001)"),
            1U);
  EXPECT_TRUE(logs_.contains("Mihomo core failed to start: "));
  // The start that fails and the end of the process both lead to NotRunning; the count makes sure
  // the reset is reported once.
  EXPECT_EQ(logs_.count(LogLevel::Info, "Core mode reset to NotRunning"), 1U);
}

TEST_F(CoreManagerTest, AFailedStartCarriesTheLastErrorLinesTheCorePrinted) {
  // Two of these lines and the line feed between them make 1401 bytes, more than 1 KiB, so only
  // the newer one fits into the details.
  const std::string long_line(700, 'x');
  // In UTF-8 each é takes two bytes: the first fills bytes 1022 and 1023, the second 1024 and
  // 1025. A cut at 1024 would split the second, so the expected text stops after 1023 bytes.
  const std::string huge = std::string(1021, 'y') + "\u00e9\u00e9\u00e9";  // 1 KiB ends inside the second é
  const struct {
    std::string_view name;
    std::string config;  // written as config.yaml; empty: a plain valid one
    std::string script;
    std::string details;
  } cases[] = {
      {"a configuration the core refuses: its fatal line",
       "proxies:\n  - {name: A, type: ss, server: 127.0.0.1, port: 1}\n  - {name: A, type: ss, server: 127.0.0.1, port: 2}\n",
       R"({"listen": false})", "Parse config error: proxy A is the duplicate name"},
      {"at most the last five lines; info and warning lines are no errors", "",
       R"({"exit_code": 1, "stdout": ["all is well"], "stderr": ["e1", "e2", "e3", "e4", "e5", "e6"]})",
       "e2\ne3\ne4\ne5\ne6"},
      {"at most 1 KiB: the newest lines that fit", "",
       R"({"exit_code": 1, "stderr": ["old", ")" + long_line + R"(", ")" + long_line + R"("]})", long_line},
      {"a single line beyond 1 KiB keeps its start", "", R"({"exit_code": 1, "stderr": [")" + huge + R"("]})",
       huge.substr(0, 1023)},
      {"nothing printed: no details", "", R"({"exit_code": 3})", ""},
  };
  // All cases use the same manager and folder, so each one also shows that a failed start leaves
  // nothing behind. The last case expects no details right after one that had many, which catches
  // error lines kept from an earlier core.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config.empty()) {
      write_config(config_file(), CoreConfigText{}, c.script);
    } else {
      test::write_file(config_file(), c.config);
      test::write_file(folder_.path() / "core-double.json", c.script);
    }
    auto started = manager_.start(core_path(), config_file());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code(), "E3001");
    // No printed error lines must give an absent value, not an empty string.
    EXPECT_EQ(started.error().details(), c.details.empty() ? std::nullopt : std::optional<std::string>(c.details));
    const std::string text = started.error().into_error_text();
    // The key is there in each case, including the one without details, so a reader of the error
    // text can rely on finding it.
    EXPECT_NE(text.find(R"("details":)"), std::string::npos);
  }
}

// Programs that took the configuration's ports after it was written (and never answer): the
// start moves each to the next free port, as writing the configuration would have, and the
// holders are never spoken to.
TEST_F(CoreManagerTest, PortsAnotherProgramHoldsAtTheStartAreMovedToFreeOnes) {
  // Both servers take their ports before the configuration is written, so the ports it names are
  // certainly busy when the start looks at them.
  test::SilentServer controller_holder;
  test::SilentServer mixed_holder;
  CoreConfigText config;
  config.controller_port = controller_holder.port();
  config.mixed_port = mixed_holder.port();
  write_config(config_file(), config, "{}");

  ASSERT_TRUE(manager_.start(core_path(), config_file()).has_value());
  const std::uint16_t controller = get_controller_port(config_file());
  EXPECT_NE(controller, config.controller_port);
  EXPECT_EQ(manager_.get_api_endpoint().first, "http://127.0.0.1:" + std::to_string(controller));
  const auto mixed = manager_.own_proxy_port();
  ASSERT_TRUE(mixed.has_value());
  EXPECT_NE(*mixed, config.mixed_port);
  // A changed number in the file is not enough: the running core itself must hold the new port.
  EXPECT_TRUE(manager_.own_core_listens_on(*mixed));
  EXPECT_TRUE(manager_.is_alive());
  // Finding out that a port is busy by connecting to it would show up here as an accepted
  // connection.
  EXPECT_EQ(controller_holder.accepted(), 0U);
  EXPECT_EQ(mixed_holder.accepted(), 0U);
  EXPECT_TRUE(logs_.contains("Controller port " + std::to_string(config.controller_port) +
                             " is in use by another program; using " + std::to_string(controller)));
}

// A busy port with no free one above it: the start fails before any core runs, naming the port.
TEST_F(CoreManagerTest, ABusyPortWithNoFreeOneAboveFailsNamingIt) {
  // Close-on-exec keeps a spawned program from inheriting this listener and holding the port on
  // after the test closes it.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The highest port number there is, so the search for a free one above it has nothing to try.
  address.sin_port = htons(65535);
  // If something else on the machine holds the port, the situation cannot be set up, so the test
  // is skipped rather than failed.
  if (::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(holder, 4) != 0) {
    ::close(holder);
    GTEST_SKIP() << "port 65535 is taken on this machine";
  }
  CoreConfigText config;
  config.controller_port = 65535;
  write_config(config_file(), config, "{}");
  // The port stays held for the whole start. It is released before the first assertion, because a
  // failing ASSERT returns from the test and would leave the descriptor open.
  auto started = manager_.start(core_path(), config_file());
  ::close(holder);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message_text(),
            "Port 65535 (external-controller) is in use by another program and no free port was found above it");
  EXPECT_TRUE(spawned_pids().empty());
  EXPECT_EQ(manager_.mode(), CoreMode::NotRunning);
}

TEST_F(CoreManagerTest, ACoreThatNeverListensGivesE3002IsKilledAndLeavesNoZombie) {
  // Replaces the fixture's timings, and must come before the start. The limit has to leave room
  // for the pauses checked below to grow to their cap.
  manager_.set_timings(short_timings(600ms));
  write_config(config_file(), CoreConfigText{}, R"({"listen": false})");
  auto started = manager_.start(core_path(), config_file());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code(), "E3002");

  const auto pids = spawned_pids();
  ASSERT_EQ(pids.size(), 1U);
  EXPECT_TRUE(test::process_gone(pids[0]));
  EXPECT_EQ(logs_.count(LogLevel::Info, "Killed failed sidecar (PID: " + std::to_string(pids[0]) + ")"), 1U);
  EXPECT_EQ(manager_.mode(), CoreMode::NotRunning);
  // Pauses of 20 ms doubling up to 200 ms: the first three failed checks say so.
  EXPECT_TRUE(logs_.contains(", retrying in 20ms"));
  EXPECT_TRUE(logs_.contains(", retrying in 40ms"));
  EXPECT_TRUE(logs_.contains(", retrying in 80ms"));
  EXPECT_TRUE(logs_.contains(", retrying in 200ms"));
  // The pauses run 20, 40, 80 and 160 ms, 300 ms together. Doubling again would give 320, which
  // the cap turns into 200, so a line with 320 would mean the cap is not applied.
  EXPECT_FALSE(logs_.contains(", retrying in 320ms"));
  EXPECT_TRUE(logs_.contains("Mihomo core failed to start after "));
}

TEST_F(CoreManagerTest, MissingConfigurationFailsBeforeAnythingIsSpawned) {
  auto started = manager_.start(core_path(), folder_.path() / "absent.yaml");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code(), "E5003");
  // A missing file has its own error code, and the empty list shows that the check comes before
  // the spawn, not after a core has failed on it.
  EXPECT_TRUE(spawned_pids().empty());
}

TEST_F(CoreManagerTest, StartWhileRunningReplacesTheCore) {
  write_config(config_file(), CoreConfigText{});
  ASSERT_TRUE(manager_.start(core_path(), config_file()).has_value());
  // Copied before the second start, after which child_pid names the new core.
  const auto first = *manager_.child_pid();
  ASSERT_TRUE(manager_.start(core_path(), config_file()).has_value());
  EXPECT_EQ(logs_.count(LogLevel::Info, "Core already running, stopping first..."), 1U);
  EXPECT_TRUE(test::process_gone(first));
  EXPECT_NE(*manager_.child_pid(), first);
  EXPECT_TRUE(manager_.is_alive());
}

TEST_F(CoreManagerTest, TwoConcurrentStartsLeaveExactlyOneCore) {
  write_config(config_file(), CoreConfigText{});
  // Sized in advance, so each thread writes to an element of its own and no lock is needed. The
  // joins come before the results are read.
  std::vector<Result<void>> results(2);
  std::thread a([&] { results[0] = manager_.start(core_path(), config_file()); });
  std::thread b([&] { results[1] = manager_.start(core_path(), config_file()); });
  a.join();
  b.join();
  EXPECT_TRUE(results[0].has_value());
  EXPECT_TRUE(results[1].has_value());
  const auto pids = spawned_pids();
  // Both starts succeed, so both spawn a core, and the later one must replace the earlier. Which
  // thread comes last is open, so the loop goes by the pid the manager holds: that process lives,
  // the other is gone.
  ASSERT_EQ(pids.size(), 2U);
  const auto held = manager_.child_pid();
  ASSERT_TRUE(held.has_value());
  for (auto pid : pids) {
    if (pid == *held) {
      EXPECT_TRUE(test::process_lives(pid));
    } else {
      EXPECT_TRUE(test::process_gone(pid)) << pid;
    }
  }
}

TEST_F(CoreManagerTest, TryRestartRefusesAfterTheLimitAndLeavesTheCoreAlone) {
  write_config(config_file(), CoreConfigText{});
  ASSERT_TRUE(manager_.start(core_path(), config_file()).has_value());
  ASSERT_TRUE(manager_.restart(core_path(), config_file()).has_value());  // a user's restart counts too
  // The first start does not count and the restart makes one, so with a limit of 2 this call is
  // still allowed and brings the count to 2. The next one is refused.
  ASSERT_TRUE(manager_.try_restart(core_path(), config_file(), 2).has_value());
  EXPECT_EQ(manager_.restart_count(), 2U);
  const auto pid = *manager_.child_pid();

  // Asked twice to show that a refusal does not raise the count and does not touch the running
  // core.
  for (int i = 0; i < 2; ++i) {
    auto refused = manager_.try_restart(core_path(), config_file(), 2);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "E3001");
    // Shares its code with a core that exited, so the empty first value is what tells a refusal
    // from an exit, which would carry a number such as 1.
    EXPECT_EQ(refused.error().first(), "");  // no exit code
  }
  EXPECT_EQ(manager_.restart_count(), 2U);
  EXPECT_EQ(*manager_.child_pid(), pid);
  EXPECT_TRUE(test::process_lives(pid));
}

TEST_F(CoreManagerTest, AFailedRestartStillCounts) {
  auto restarted = manager_.restart(core_path(), folder_.path() / "absent.yaml");
  ASSERT_FALSE(restarted.has_value());
  // Attempts are counted, not successes: this restart fails on the missing file and still uses one
  // up.
  EXPECT_EQ(manager_.restart_count(), 1U);
}

TEST_F(CoreManagerTest, ConcurrentTryRestartsNeverPassTheLimit) {
  write_config(config_file(), CoreConfigText{});
  ASSERT_TRUE(manager_.start(core_path(), config_file()).has_value());
  std::vector<std::thread> threads;
  // Atomic because the four threads may raise it at the same time.
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (manager_.try_restart(core_path(), config_file(), 1)) ++succeeded;
    });
  }
  for (auto& thread : threads) thread.join();
  // Comparing the count with the limit and raising it must be one step. If they were separate, two
  // threads could both read 0, and both would pass a limit of 1.
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(manager_.restart_count(), 1U);
}

TEST_F(CoreManagerTest, AConfigurationWithoutSecretGetsOneAndTheControllerRefusesStrangers) {
  CoreConfigText config;
  config.secret.reset();
  write_config(config_file(), config);
  ASSERT_TRUE(manager_.start(core_path(), config_file()).has_value());

  // Read back from the file, since the configuration had none and the test cannot know what the
  // start drew.
  const auto secret = get_controller_secret(config_file());
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->size(), 32U);
  // Exactly 0600: the mask drops the special bits, and any access for group or others fails the
  // comparison.
  EXPECT_EQ((fs::status(config_file()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(manager_.get_api().secret(), secret);
  EXPECT_EQ(test::http_request(config.controller_port, "GET", "/version").status, 401);
  EXPECT_EQ(test::http_request(config.controller_port, "GET", "/version", {}, {{"Authorization", "Bearer " + *secret}}).status, 200);
  EXPECT_FALSE(logs_.contains(*secret));  // the secret never reaches the log

  // The emitters poll the same controller with the same secret.
  for (const EmitterConfig& emitter : {status_config(), traffic_config()}) {
    // These configurations are obtained without passing the manager, so they show that a start
    // also publishes its address and secret where the emitters look for them.
    EXPECT_EQ(emitter.api_base_url, "http://127.0.0.1:" + std::to_string(config.controller_port));
    EXPECT_EQ(emitter.api_secret, secret);
    EXPECT_EQ(emitter.interval_ms, 1000U);
  }
}

TEST_F(CoreManagerTest, UptimeCountsWholeSeconds) {
  test::FakeClock clock;
  // Set before the start, so that the start time and the later reading come from the same clock.
  manager_.set_clock(clock);
  write_config(config_file(), CoreConfigText{});
  ASSERT_TRUE(manager_.start(core_path(), config_file()).has_value());
  clock.advance(59'900ms);
  // 59.9 seconds give 59: the fraction is cut off, not rounded up to 60.
  EXPECT_EQ(manager_.get_status().uptime, 59U);
}

// The mode stays Sidecar for the repair to see, but the status says what is true: no core runs.
TEST_F(CoreManagerTest, ACoreThatDiedIsReportedStoppedUntilRepaired) {
  write_config(config_file(), CoreConfigText{});
  ASSERT_TRUE(manager_.start(core_path(), config_file()).has_value());
  const auto pid = *manager_.child_pid();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(test::wait_until([&] { return test::process_gone(pid); }, 10s));  // reaped by its watcher
  // A separate wait: the process can be gone before the manager has recorded its exit, and the
  // status checked next depends on that record.
  ASSERT_TRUE(manager_.last_exit(10s).has_value());

  EXPECT_EQ(core_status_to_value(manager_.get_status()),
            R"({"running":false,"mode":"NotRunning","version":null,"uptime":null,"service_mode":false})");
  EXPECT_EQ(manager_.mode(), CoreMode::Sidecar);
  EXPECT_FALSE(manager_.is_alive());

  // Works from the mode still being Sidecar with a dead core behind it, and nothing has been
  // counted yet, so the limit of 3 is not reached.
  ASSERT_TRUE(manager_.try_restart(core_path(), config_file(), 3).has_value());
  EXPECT_TRUE(manager_.is_alive());
}

// Stands in for a service that cannot be reached: each request fails with the same text. Only stop
// requests are counted.
class FakeServiceControl final : public CoreServiceControl {
 public:
  TextResult<void> send_stop() override {
    ++stops;
    return std::unexpected(std::string("pipe not found"));
  }
  TextResult<void> send_start_again() override { return std::unexpected(std::string("pipe not found")); }
  TextResult<std::uint32_t> query_core_pid() override { return std::unexpected(std::string("pipe not found")); }
  int stops = 0;
};

TEST_F(CoreManagerTest, StopInServiceModeAsksTheServiceAndEndsNotRunningEvenWhenItFails) {
  auto service = std::make_shared<FakeServiceControl>();
  manager_.set_service_control(service);
  // Puts the manager into service mode without any core or service running, so the stop has to go
  // through the fake.
  manager_.mark_service_started();
  EXPECT_TRUE(manager_.get_status().service_mode);
  // The stop reports success although the service refused. The failure shows only as the warning
  // checked below, and the manager does not stay stuck in service mode.
  ASSERT_TRUE(manager_.stop().has_value());
  EXPECT_EQ(service->stops, 1);
  EXPECT_EQ(logs_.count(LogLevel::Warn, "Failed to stop core via service: pipe not found"), 1U);
  EXPECT_EQ(manager_.mode(), CoreMode::NotRunning);
  EXPECT_FALSE(manager_.get_status().uptime.has_value());
}

TEST_F(CoreManagerTest, StopWhenNotRunningLogsNothing) {
  // Drops whatever the setup logged, so the empty list afterwards speaks for the stop alone.
  logs_.clear();
  ASSERT_TRUE(manager_.stop().has_value());
  EXPECT_TRUE(logs_.events().empty());
}

TEST_F(CoreManagerTest, SetApiDropsTrailingSlashes) {
  // Two slashes, so that removing just one would fail the test. The secret has to come back
  // unchanged.
  manager_.set_api("http://127.0.0.1:9999//", "s");
  EXPECT_EQ(manager_.get_api().base_url(), "http://127.0.0.1:9999");
  EXPECT_EQ(manager_.get_api_endpoint().second, "s");
}

}  // namespace
}  // namespace pelio
