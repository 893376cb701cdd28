// The status stream against the stand-in core run by the core manager: a core that came up, a
// core that was killed, a core that the user stopped, and changes in the connection count.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corectl/corectl_fixture.h"
#include "events/status_emitter.h"
#include "events/status_event.h"
#include "events/support.h"
#include "kit/child_process.h"
#include "kit/fake_service_cores.h"
#include "kit/http_client.h"

namespace pelio::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class StatusStream : public CoreTest {
 protected:
  StatusStream() {
    core_manager().set_timings(short_timings());
    set_status_emitter_last_core_state(false);
  }
  ~StatusStream() override {
    set_core_given_up_handler({});
    commands_.ok("stop_all_events");
    logs_.wait_for("Status polling loop exited", 5s);
  }

  // Starts the stream on the controller of `config`, polling every 20 ms.
  void start_stream(const CoreConfigText& config) {
    const std::string url = "http://127.0.0.1:" + std::to_string(config.controller_port);
    // A core the manager started asks for the secret its start drew, not the file's old one.
    auto [base_url, secret] = core_manager().get_api_endpoint();
    if (base_url != url) secret = config.secret;
    commands_.ok("configure_status_events",
                 {{"intervalMs", 20}, {"apiBaseUrl", url}, {"apiSecret", secret ? json(*secret) : json(nullptr)}});
    commands_.ok("start_status_events");
  }

  // Waits until the controller in `folder` has answered `more` further health checks.
  void wait_polls(const std::filesystem::path& folder, std::size_t more) {
    auto count = [&] {
      std::size_t n = 0;
      for (const auto& line : journal(folder)) n += line.value("target", "") == "/version";
      return n;
    };
    const std::size_t target = count() + more;
    ASSERT_TRUE(wait_until([&] { return count() >= target; }, 10s));
  }

  std::filesystem::path start_core(const CoreConfigText& config) {
    const auto file = write_config(data_dir() / "runtime.yaml", config, std::string("{}"));
    EXPECT_TRUE(core_manager().start(core_path(), file).has_value());
    return file.parent_path();
  }

  // A core started as a start on request starts it (and reports it up), watched by the stream
  // until it has answered two polls; the core's folder.
  std::filesystem::path start_watched_core(const CoreConfigText& config) {
    const auto folder = start_core(config);
    emit_core_status(*events_.handle(), true);  // as start_core reports it
    start_stream(config);
    wait_polls(folder, 2);
    return folder;
  }

  // A core of `config` that this client's manager did not start.
  auto spawn_outside_core(const CoreConfigText& config) {
    const auto file = write_config(data_dir() / "runtime.yaml", config, std::string("{}"));
    return ChildProcess::spawn({core_path().string(), {"-d", file.parent_path().string(), "-f", file.string()}, {}, {}});
  }

  // From here on, keeps what the rest of the client is told when a core is left stopped.
  void record_given_up() {
    set_core_given_up_handler([this](const CoreGivenUp& value) {
      std::lock_guard lock(given_up_lock_);
      given_up_.push_back(value);
    });
  }

  // Stops keeping them; what was told so far.
  std::vector<CoreGivenUp> stop_recording_given_up() {
    set_core_given_up_handler({});
    std::lock_guard lock(given_up_lock_);
    return given_up_;
  }

  Commands commands_;
  std::mutex given_up_lock_;
  std::vector<CoreGivenUp> given_up_;
};

std::vector<bool> running_flags(const std::vector<RecordedEvent>& events) {
  std::vector<bool> out;
  for (const auto& e : events) out.push_back(json::parse(e.payload).at("coreRunning").get<bool>());
  return out;
}

TEST_F(StatusStream, ACoreThatComesUpIsReportedOnceWithTheWholeRecord) {
  CoreConfigText config;
  const auto folder = start_core(config);
  start_stream(config);
  const auto event = events_.wait_for("core-status-change");
  ASSERT_TRUE(event);
  const auto payload = nlohmann::ordered_json::parse(event->payload);
  EXPECT_EQ(ordered_keys(payload),
            (std::vector<std::string>{"coreRunning", "connected", "currentNode", "latency", "mode", "timestamp"}));
  EXPECT_EQ(payload.at("coreRunning"), true);
  EXPECT_EQ(payload.at("connected"), true);
  EXPECT_TRUE(payload.at("currentNode").is_null());
  EXPECT_TRUE(payload.at("latency").is_null());
  EXPECT_EQ(payload.at("mode"), "rule");
  EXPECT_NEAR(payload.at("timestamp").get<double>(),
              static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()),
              60'000.0);
  wait_polls(folder, 5);
  EXPECT_EQ(events_.count("core-status-change"), 1u);  // only on change
  EXPECT_EQ(events_.count("connection-change"), 0u);   // 0 connections, as stored at the start
}

TEST_F(StatusStream, AKilledCoreIsReportedDownAndRestartedOnce) {
  CoreConfigText config;
  const auto folder = start_watched_core(config);
  events_.clear();

  const auto pid = *core_manager().child_pid();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(logs_.wait_for("[StatusEmitter] Core auto-restarted successfully", 20s));
  ASSERT_TRUE(wait_until([&] { return events_.count("core-status-change") >= 2; }, 10s));
  wait_polls(folder, 5);  // the restarted core answers the stream's client again

  EXPECT_EQ(running_flags(events_.named("core-status-change")), (std::vector<bool>{false, true}));
  EXPECT_EQ(logs_.count(LogLevel::Warn, "[StatusEmitter] Core crashed! Attempting auto-restart..."), 1u);
  EXPECT_EQ(spawned_pids().size(), 2u);
  EXPECT_EQ(core_manager().restart_count(), 1u);
  EXPECT_NE(core_manager().child_pid(), pid);
  EXPECT_TRUE(status_emitter_last_core_state());
}

// stop_core stops the core and then reports it; a poll in between finds the core gone while it
// is still reported running. That is the user's stop, not a crash.
TEST_F(StatusStream, ACoreStoppedOnRequestIsNotRestarted) {
  CoreConfigText config;
  start_watched_core(config);
  events_.clear();

  ASSERT_TRUE(core_manager().stop().has_value());  // the report has not come yet
  ASSERT_TRUE(logs_.wait_for("[StatusEmitter] Core was stopped; no auto-restart", 10s));
  emit_core_status(*events_.handle(), false);  // the report that follows the stop

  // A poll that saw the core gone before the stop had finished may have called it a crash and
  // reported it down; what must never happen is a restart or a report of it running.
  for (bool running : running_flags(events_.named("core-status-change"))) EXPECT_FALSE(running);
  EXPECT_FALSE(logs_.contains("Core auto-restarted"));
  EXPECT_EQ(spawned_pids().size(), 1u);
  EXPECT_EQ(core_manager().mode(), CoreMode::NotRunning);
}

// Kills the manager's child and waits until the stream has dealt with the loss (restarted it or
// left it stopped).
void kill_child_and_wait(LogCapture& logs, std::size_t losses_before) {
  const auto pid = core_manager().child_pid();
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  auto dealt_with = [&] {
    std::size_t n = 0;
    for (const auto& e : logs.events()) {
      n += e.message == "[StatusEmitter] Core auto-restarted successfully" ||
           e.message.starts_with("[StatusEmitter] Core left stopped: ");
    }
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return dealt_with() > losses_before; }, 20s));
}

// The page's choice of node survives a crash: the new core is given it back.
TEST_F(StatusStream, ARestartedCoreIsGivenTheNodeThatWasChosen) {
  CoreConfigText config;
  config.extra =
      "proxies:\n  - { name: A, type: socks5, server: 127.0.0.1, port: 1 }\n"
      "  - { name: B, type: socks5, server: 127.0.0.1, port: 2 }\n"
      "proxy-groups:\n  - { name: Proxy, type: select, proxies: [A, B] }\nrules:\n  - MATCH,Proxy\n";
  const auto folder = start_core(config);
  emit_core_status(*events_.handle(), true);
  commands_.ok("select_proxy", {{"group", "Proxy"}, {"proxy", "B"}});
  start_stream(config);
  wait_polls(folder, 2);

  kill_child_and_wait(logs_, 0);
  const auto proxies = core_manager().get_api().fetch_proxies();
  ASSERT_TRUE(proxies.has_value());
  EXPECT_EQ(proxies->proxies.at("Proxy").now, "B");
}

// Three losses within the window: the third is not restarted; the rest of the client is told
// why (the exit status and the last line the core printed), then the pages, and the stream ends.
TEST_F(StatusStream, ACoreThatKeepsDyingIsLeftStoppedWithTheReason) {
  record_given_up();
  CoreConfigText config;
  start_watched_core(config);

  kill_child_and_wait(logs_, 0);
  kill_child_and_wait(logs_, 1);
  kill_child_and_wait(logs_, 2);
  // The reason is logged first; the rest of the client is told before the pages are.
  const auto stopped = events_.wait_for("core-stopped", 20s);
  ASSERT_TRUE(stopped);
  const auto given_up = stop_recording_given_up();

  EXPECT_EQ(logs_.count(LogLevel::Info, "[StatusEmitter] Core auto-restarted successfully"), 2u);
  EXPECT_EQ(spawned_pids().size(), 3u);
  EXPECT_EQ(core_manager().mode(), CoreMode::NotRunning);
  ASSERT_EQ(given_up.size(), 1u);
  const auto reason = json::parse(given_up[0].reason);
  EXPECT_EQ(reason.at("code"), "E3001");
  EXPECT_THAT(reason.at("details").get<std::string>(), ::testing::HasSubstr("signal 9"));
  EXPECT_FALSE(given_up[0].service_mode);
  EXPECT_EQ(json::parse(stopped->payload).at("error"), reason);
  ASSERT_TRUE(logs_.wait_for("Status polling loop exited", 10s));
  EXPECT_EQ(commands_.ok("get_status_events_status"), false);
}

// A core the helper service ran (TUN) is started again by the service, never as our own child
// (which could not open the TUN device); once it keeps dying, the service is told to stop it,
// so its TUN device and routes do not outlive what the screen says.
TEST_F(StatusStream, ALostServiceCoreIsStartedAgainThroughTheServiceThenStoppedThroughIt) {
  record_given_up();
  CoreConfigText config;
  auto service = std::make_shared<FakeServiceCores>([&]() -> std::optional<ChildProcess> {
    auto spawned = spawn_outside_core(config);
    if (!spawned) return std::nullopt;
    return std::move(*spawned);
  });
  core_manager().set_service_control(service);
  core_manager().set_api("http://127.0.0.1:" + std::to_string(config.controller_port), config.secret);
  ASSERT_TRUE(core_manager().own_service_core(std::nullopt));  // as the service-mode start does
  core_manager().mark_service_started();
  start_stream(config);
  ASSERT_TRUE(events_.wait_for("core-status-change"));

  service->kill_core();
  ASSERT_TRUE(logs_.wait_for("Mihomo core restarted via service", 20s));
  EXPECT_EQ(service->requests(), (std::vector<std::string>{"STOP", "START"}));
  EXPECT_EQ(core_manager().mode(), CoreMode::Service);
  EXPECT_TRUE(core_manager().get_api().health_check().has_value());
  EXPECT_TRUE(spawned_pids().empty());  // nothing of ours was started

  service->kill_core();
  ASSERT_TRUE(wait_until([&] { return logs_.count(LogLevel::Info, "Mihomo core restarted via service") == 2; }, 20s));
  service->kill_core();
  ASSERT_TRUE(events_.wait_for("core-stopped", 20s));
  const auto given_up = stop_recording_given_up();
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_TRUE(given_up[0].service_mode);
  EXPECT_EQ(json::parse(given_up[0].reason).at("code"), "E3001");
  EXPECT_EQ(service->requests(), (std::vector<std::string>{"STOP", "START", "STOP", "START", "STOP"}));
  EXPECT_EQ(core_manager().mode(), CoreMode::NotRunning);
  EXPECT_TRUE(spawned_pids().empty());
  core_manager().set_service_control(nullptr);
}

// A start on request begins a new record: losses of an earlier core do not count against it.
TEST_F(StatusStream, LossesAreCountedPerStartedCore) {
  CoreConfigText config;
  const auto folder = start_watched_core(config);
  kill_child_and_wait(logs_, 0);
  kill_child_and_wait(logs_, 1);

  run_status_stream_with_core();  // as start_core does after its start
  wait_polls(folder, 2);
  kill_child_and_wait(logs_, 2);
  EXPECT_EQ(logs_.count(LogLevel::Info, "[StatusEmitter] Core auto-restarted successfully"), 3u);
  EXPECT_FALSE(logs_.contains("Core left stopped"));
}

// A core the manager does not hold (it was running before this client started it, so the
// manager's mode is NotRunning) and that nobody stopped is lost like any other: reported down,
// with the crash line, and started again.
// A core of this account that the manager did not start, answering on the configured controller
// (another client's, or one left from before): it is not this client's core. The stream never
// reports it running, asks it nothing (its secret least of all), and starts nothing in its place.
TEST_F(StatusStream, ACoreTheManagerDidNotStartIsNeitherReportedNorAsked) {
  CoreConfigText config;
  auto outside = spawn_outside_core(config);
  ASSERT_TRUE(outside.has_value()) << outside.error();
  ASSERT_TRUE(wait_until([&] { return test::http_request(config.controller_port, "GET", "/version").status != 0; }, 10s));
  const std::size_t asked_before = journal(data_dir()).size();  // the test's own look
  start_stream(config);
  const auto refused_polls = [&] {
    std::size_t n = 0;
    for (const auto& e : logs_.events()) n += e.message.starts_with("[Core API] Health check request failed: ");
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return refused_polls() >= 3; }, 10s));

  EXPECT_EQ(journal(data_dir()).size(), asked_before);
  for (const auto& event : events_.named("core-status-change")) {
    EXPECT_FALSE(json::parse(event.payload).at("coreRunning").get<bool>());
  }
  EXPECT_FALSE(logs_.contains("[StatusEmitter] Core crashed!"));
  EXPECT_EQ(core_manager().mode(), CoreMode::NotRunning);
  EXPECT_TRUE(spawned_pids().empty());
}

// A restart that fails ends the recovery as a core that keeps dying does: logged once, the core
// left stopped with the start's reason, and no second attempt.
TEST_F(StatusStream, ARestartThatFailsLeavesTheCoreStoppedAndIsNotRetried) {
  CoreConfigText config;
  const auto folder = start_watched_core(config);
  std::filesystem::remove(folder / "runtime.yaml");  // the restart finds no usable configuration

  const auto pid = *core_manager().child_pid();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(logs_.wait_for("[StatusEmitter] Core auto-restart failed: ", 20s));
  ASSERT_TRUE(events_.wait_for("core-stopped"));
  ASSERT_TRUE(logs_.wait_for("Status polling loop exited", 10s));
  std::size_t failures = 0;
  for (const auto& e : logs_.events()) failures += e.message.starts_with("[StatusEmitter] Core auto-restart failed: ");
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(spawned_pids().size(), 1u);
  EXPECT_EQ(running_flags(events_.named("core-status-change")), (std::vector<bool>{true, false}));
  EXPECT_EQ(json::parse(events_.named("core-stopped").at(0).payload).at("error").at("code"), "E3001");
}

// An open tunnel through the stand-in's mixed port to a loopback listener.
int open_tunnel(int mixed_port, int target_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(mixed_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  const std::string request = "CONNECT 127.0.0.1:" + std::to_string(target_port) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(target_port) + "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return -1;
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head.find(" 200 ") != std::string::npos ? fd : -1;
}

TEST_F(StatusStream, TheConnectionCountIsReportedOnChange) {
  // The tunnels' far end: a listener whose backlog completes the connections.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int target_port = ntohs(address.sin_port);

  CoreConfigText config;
  const auto folder = start_core(config);
  std::vector<int> tunnels;
  for (int i = 0; i < 3; ++i) tunnels.push_back(open_tunnel(config.mixed_port, target_port));
  for (int fd : tunnels) ASSERT_GE(fd, 0);

  start_stream(config);
  const auto first = events_.wait_for("connection-change");
  ASSERT_TRUE(first);
  const auto payload = nlohmann::ordered_json::parse(first->payload);
  EXPECT_EQ(ordered_keys(payload), (std::vector<std::string>{"active_count", "upload_total", "download_total"}));
  EXPECT_EQ(payload.at("active_count"), 3);
  wait_polls(folder, 4);
  EXPECT_EQ(events_.count("connection-change"), 1u);  // still 3: nothing new

  for (int fd : tunnels) ::close(fd);
  for (std::size_t i = 0; i < tunnels.size(); ++i) ::close(::accept(listener, nullptr, nullptr));  // far ends too
  ASSERT_TRUE(wait_until(
      [&] { return json::parse(events_.named("connection-change").back().payload).at("active_count") == 0; }, 10s));
  const auto changes = events_.named("connection-change");
  for (std::size_t i = 1; i < changes.size(); ++i) {
    EXPECT_NE(json::parse(changes[i].payload).at("active_count"), json::parse(changes[i - 1].payload).at("active_count"));
  }
  ::close(listener);
}

}  // namespace
}  // namespace pelio::test
