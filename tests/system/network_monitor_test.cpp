// The network monitor: adapter snapshots from a scripted list, time moved by hand, and the
// repair against the core manager running the stand-in core.

#include "system/network_monitor.h"

#include <sched.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "core/manager.h"
#include "kit/child_process.h"
#include "kit/fake_service_cores.h"
#include "system/proxy_control.h"
#include "system/proxy_guard.h"
#include "system/tun_manager.h"
#include "system_kit.h"
#include "utils/runtime.h"

namespace pelio::test {
namespace {

using namespace std::chrono_literals;

const char* const change_prefix = "[NetworkMonitor] Network change detected: ";

TEST(NetworkAdapters, WhichAdaptersAreConsidered) {
  for (const char* name : {"Ethernet", "Wi-Fi", "Loopback Pseudo-Interface 1", "eth0", "l", "tu", "Tun0", "xlo"}) {
    EXPECT_TRUE(is_considered_adapter(name)) << name;
  }
  for (const char* name : {"lo", "loopback0", "tun0", "tun", "utun3"}) EXPECT_FALSE(is_considered_adapter(name)) << name;
}

TEST(NetworkAdapters, GatewayDebugText) {
  EXPECT_EQ(gateway_debug_text(std::nullopt), "None");
  EXPECT_EQ(gateway_debug_text("Ethernet:192.168.1.20"), "Some(\"Ethernet:192.168.1.20\")");
  EXPECT_EQ(gateway_debug_text("a\"b\\c\n\x01:1.2.3.4"), "Some(\"a\\\"b\\\\c\\n\\u{1}:1.2.3.4\")");
}

class NetworkMonitor : public SystemTest {
 protected:
  std::vector<std::string> change_lines() const {
    std::vector<std::string> lines;
    for (const auto& event : log_.events()) {
      if (event.message.starts_with(change_prefix)) lines.push_back(event.message.substr(std::strlen(change_prefix)));
    }
    return lines;
  }
};

TEST_F(NetworkMonitor, SnapshotCountsAndGateway) {
  adapters_->set({adapter("lo", {ipv4("127.0.0.1")}), adapter("tun0", {ipv4("198.18.0.1")}),
                  adapter("eth0", {ipv6("fe80::1")}),  // counts, but has no IPv4
                  adapter("docker0", {}),              // no address: not counted
                  adapter("wlan0", {ipv6("fe80::2"), ipv4("10.0.0.7"), ipv4("10.0.0.8")})});
  EXPECT_EQ(count_active_interfaces(), 2u);
  EXPECT_EQ(current_gateway(), "wlan0:10.0.0.7");
  adapters_->fail("no list");
  EXPECT_EQ(count_active_interfaces(), 0u);
  EXPECT_EQ(current_gateway(), std::nullopt);
}

TEST_F(NetworkMonitor, FirstComparisonEightSecondsAfterTheStart) {
  adapters_->set({adapter("eth0", {ipv4("192.168.1.20")}), adapter("wlan0", {ipv4("10.0.0.7")})});
  start_network_monitor(events_.handle());
  EXPECT_TRUE(log_.contains("[NetworkMonitor] Stopped"));
  EXPECT_TRUE(log_.contains("[NetworkMonitor] Started"));
  timer_->advance(13s);  // checks at 8 s and 13 s, nothing changed
  EXPECT_TRUE(change_lines().empty());

  adapters_->set({adapter("wlan0", {ipv4("10.0.0.7")})});
  timer_->advance(4999ms);  // the next check is 5 s after the last one
  EXPECT_TRUE(change_lines().empty());
  timer_->advance(1ms);
  EXPECT_EQ(change_lines(),
            std::vector<std::string>{"interfaces 2 -> 1, gateway Some(\"eth0:192.168.1.20\") -> Some(\"wlan0:10.0.0.7\")"});
}

TEST_F(NetworkMonitor, WhatCountsAsAChange) {
  adapters_->set({adapter("eth0", {ipv4("192.168.1.20")}), adapter("wlan0", {ipv4("10.0.0.7")})});
  start_network_monitor(events_.handle());
  timer_->advance(8s);
  // Another address on an adapter that is not the first with IPv4: no change.
  adapters_->set({adapter("eth0", {ipv4("192.168.1.20")}), adapter("wlan0", {ipv4("10.0.0.7"), ipv4("10.0.0.9")})});
  timer_->advance(5s);
  EXPECT_TRUE(change_lines().empty());
  // A considered adapter with only IPv6 raises the count; the gateway stays.
  adapters_->set({adapter("eth0", {ipv4("192.168.1.20")}), adapter("wlan0", {ipv4("10.0.0.7")}),
                  adapter("wg0", {ipv6("fd00::2")})});
  timer_->advance(5s);
  // Adapters the monitor ignores change nothing.
  adapters_->set({adapter("eth0", {ipv4("192.168.1.20")}), adapter("wlan0", {ipv4("10.0.0.7")}),
                  adapter("wg0", {ipv6("fd00::2")}), adapter("tun0", {ipv4("198.18.0.1")})});
  timer_->advance(7s);  // the repair's 2 s pause, then the next check 5 s later
  // The list cannot be had: count 0, no gateway.
  adapters_->fail("no list");
  timer_->advance(7s);
  EXPECT_EQ(change_lines(), (std::vector<std::string>{
                                "interfaces 2 -> 3, gateway Some(\"eth0:192.168.1.20\") -> Some(\"eth0:192.168.1.20\")",
                                "interfaces 3 -> 0, gateway Some(\"eth0:192.168.1.20\") -> None"}));
}

TEST_F(NetworkMonitor, AStartStopsTheLoopBefore) {
  adapters_->set({adapter("eth0", {ipv4("192.168.1.20")})});
  start_network_monitor(events_.handle());
  // A monitor of an earlier test in this process ends now; only this test's loops count.
  ASSERT_TRUE(Runtime::instance().wait_idle());
  log_.clear();
  timer_->advance(1s);
  start_network_monitor(events_.handle());  // during the first loop's first wait
  EXPECT_EQ(log_.with_message("[NetworkMonitor] Stopped").size(), 1u);
  timer_->advance(2s);  // the first loop's first wait ends: it stops without a check
  EXPECT_EQ(log_.count(LogLevel::Debug, "[NetworkMonitor] Received stop signal"), 1u);
  EXPECT_EQ(log_.count(LogLevel::Debug, "[NetworkMonitor] Monitor loop exited"), 1u);
  adapters_->set({});
  timer_->advance(7s);  // the second loop's first check (8 s after its start)
  EXPECT_EQ(change_lines().size(), 1u);  // one loop saw it
}

// Where the system reports changes, the monitor looks at the adapters only after a report: an
// idle machine is never listed, a change without a report goes unseen, and a burst of reports
// is compared once, a check period after the first.
TEST_F(NetworkMonitor, WithChangeReportsItLooksOnlyAfterOne) {
  adapters_->report_changes(true);
  adapters_->set({adapter("eth0", {ipv4("192.168.1.20")})});
  start_network_monitor(events_.handle());
  const std::size_t after_start = adapters_->lists();
  timer_->advance(120s);
  EXPECT_EQ(adapters_->lists(), after_start);

  adapters_->set({adapter("wlan0", {ipv4("10.0.0.7")})});
  timer_->advance(60s);  // not reported: not looked at
  EXPECT_TRUE(change_lines().empty());
  EXPECT_EQ(adapters_->lists(), after_start);

  adapters_->report_change();
  timer_->advance(1s);
  adapters_->report_change();  // the same burst
  timer_->advance(3999ms);
  EXPECT_TRUE(change_lines().empty());
  timer_->advance(1ms);
  EXPECT_EQ(change_lines(),
            std::vector<std::string>{"interfaces 1 -> 1, gateway Some(\"eth0:192.168.1.20\") -> Some(\"wlan0:10.0.0.7\")"});
  timer_->advance(60s);  // the repair, then nothing more to look at
  EXPECT_EQ(change_lines().size(), 1u);
  const std::size_t after_change = adapters_->lists();
  timer_->advance(60s);
  EXPECT_EQ(adapters_->lists(), after_change);

  // A report during the repair's pause is looked at after the repair.
  adapters_->set({adapter("eth0", {ipv4("192.168.1.20")})});
  adapters_->report_change();
  timer_->advance(6s);  // the check, and the repair's pause begins
  adapters_->set({});
  adapters_->report_change();
  timer_->advance(7s);  // the pause ends; a check period later the new report is looked at
  EXPECT_EQ(change_lines().size(), 3u);
}

TEST_F(NetworkMonitor, AStopEndsALoopWaitingForAReport) {
  adapters_->report_changes(true);
  adapters_->set({adapter("eth0", {ipv4("192.168.1.20")})});
  start_network_monitor(events_.handle());
  ASSERT_TRUE(Runtime::instance().wait_idle());
  timer_->advance(30s);  // past the first wait: waiting for a report, no timer set
  log_.clear();
  start_network_monitor(events_.handle());
  ASSERT_TRUE(Runtime::instance().wait_idle());
  EXPECT_EQ(log_.count(LogLevel::Debug, "[NetworkMonitor] Received stop signal"), 1u);
  EXPECT_EQ(log_.count(LogLevel::Debug, "[NetworkMonitor] Monitor loop exited"), 1u);
  // Only the new loop hears the next report.
  adapters_->set({});
  adapters_->report_change();  // during the new loop's first wait: looked at a check period after it
  timer_->advance(7999ms);
  EXPECT_TRUE(change_lines().empty());
  timer_->advance(1ms);
  EXPECT_EQ(change_lines().size(), 1u);
}

std::pair<bool, std::string> shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {false, "popen failed"};
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  return {::pclose(pipe) == 0, out};
}

// The system's own source, in a network namespace the test makes on a thread of its own (so the
// machine's network is never touched): the kernel's report of a new adapter and of its address
// arrives, and the adapters listed then show the change.
TEST(NetworkChangeReports, AnAdapterAddedInANamespaceIsReportedByTheKernel) {
  set_adapter_source(nullptr);
  std::string skipped;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = "no network namespace can be made here";
      return;
    }
    std::mutex mutex;
    std::condition_variable reported;
    int reports = 0;
    auto watch = adapter_source()->watch_changes([&] {
      std::lock_guard lock(mutex);
      ++reports;
      reported.notify_all();
    });
    ASSERT_TRUE(watch) << "the system's source gives no change reports";
    const auto wait_for_report = [&](int seen) {
      std::unique_lock lock(mutex);
      return reported.wait_for(lock, 60s, [&] { return reports > seen; });
    };
    EXPECT_EQ(count_active_interfaces(), 0u);  // only lo in the new namespace

    int seen = 0;
    {
      std::lock_guard lock(mutex);
      seen = reports;
    }
    auto [made, out] = shell("ip link add pelio-nm0 type veth peer name pelio-nm1");
    ASSERT_TRUE(made) << out;
    ASSERT_TRUE(wait_for_report(seen)) << "no report of the new link";
    {
      std::lock_guard lock(mutex);
      seen = reports;
    }
    std::tie(made, out) = shell("ip addr add 10.78.0.1/24 dev pelio-nm0 && ip link set pelio-nm0 up");
    ASSERT_TRUE(made) << out;
    ASSERT_TRUE(wait_for_report(seen)) << "no report of the new address";
    EXPECT_EQ(current_gateway(), "pelio-nm0:10.78.0.1");
    EXPECT_GE(count_active_interfaces(), 1u);

    // Once the watch is dropped no report comes any more.
    watch.reset();
    {
      std::lock_guard lock(mutex);
      seen = reports;
    }
    std::tie(made, out) = shell("ip link del pelio-nm0");
    ASSERT_TRUE(made) << out;
    EXPECT_EQ(count_active_interfaces(), 0u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports, seen);
  }).join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A change while the core the user started has stopped answering, or still answers, or was
// stopped by the user.
class NetworkRepair : public NetworkMonitor {
 protected:
  void SetUp() override {
    NetworkMonitor::SetUp();
    std::filesystem::current_path(cwd_.path());  // no core of a development checkout is found
    std::filesystem::copy_file(PELIO_CORE_DOUBLE, program_.path() / "mihomo");
    set_program_folder_override(program_.path());
    CoreTimings timings;
    timings.first_pause = 20ms;
    timings.longest_pause = 200ms;
    timings.restart_pause = 10ms;
    core_manager().set_timings(timings);
    mixed_port_ = free_port();
    controller_port_ = free_port();
    write_file(data_dir() / "runtime.yaml", "external-controller: 127.0.0.1:" + std::to_string(controller_port_) +
                                                "\nmixed-port: " + std::to_string(mixed_port_) +
                                                "\nmode: rule\nrules:\n  - MATCH,DIRECT\n");
    write_file(data_dir() / "core-double.json", "{}");  // the stand-in's journal of requests
    adapters_->set({adapter("eth0", {ipv4("192.168.1.20")})});
  }
  void TearDown() override {
    (void)core_manager().stop();
    set_program_folder_override(std::nullopt);
    std::filesystem::current_path(previous_cwd_);
    NetworkMonitor::TearDown();
  }

  void start_core() {
    ASSERT_TRUE(core_manager().start(program_.path() / "mihomo", data_dir() / "runtime.yaml"));
    ASSERT_TRUE(core_manager().is_alive());
  }
  void kill_core() {
    const auto pid = core_manager().child_pid();
    ASSERT_TRUE(pid);
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    ASSERT_TRUE(wait_until([] { return !core_manager().is_alive(); }, 10s));
  }
  // Start the monitor, change the network, and let the check (8 s) and the repair (2 s later) run.
  void change_network() {
    start_network_monitor(events_.handle());
    adapters_->set({adapter("wlan0", {ipv4("10.0.0.7")})});
    timer_->advance(10s);
    ASSERT_EQ(change_lines().size(), 1u);
  }
  long connection_closes() const {
    const auto requests = journal_requests(data_dir() / "core-double-journal.jsonl");
    return std::count_if(requests.begin(), requests.end(), [](const JournalRequest& request) {
      return request.method == "DELETE" && request.target == "/connections";
    });
  }

  std::filesystem::path previous_cwd_ = std::filesystem::current_path();
  TempDir cwd_;
  TempDir program_;
  ScopedEnv source_dir_{"PELIO_SOURCE_DIR", std::nullopt};
  std::uint16_t mixed_port_ = 0;
  std::uint16_t controller_port_ = 0;
};

TEST_F(NetworkRepair, LiveCoreHasItsConnectionsClosed) {
  start_core();
  ASSERT_TRUE(apply_system_proxy());
  const int applies = proxy_->apply_count();
  change_network();
  EXPECT_TRUE(log_.contains("[NetworkMonitor] Core still alive after network change"));
  EXPECT_EQ(connection_closes(), 1);
  EXPECT_FALSE(log_.contains("triggering restart"));
  EXPECT_EQ(proxy_->apply_count(), applies);
  EXPECT_EQ(events_.count("core-status-change"), 0u);
}

TEST_F(NetworkRepair, FailedCloseIsAWarning) {
  write_file(data_dir() / "core-double.json",
             R"({"responses":[{"method":"DELETE","path":"/connections","status":500,"body":"{}"}]})");
  start_core();
  change_network();
  bool warned = false;
  for (const auto& event : log_.events()) {
    warned |= event.level == LogLevel::Warn && event.message.starts_with("[NetworkMonitor] Failed to close stale connections: ");
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(events_.count("core-status-change"), 0u);
}

TEST_F(NetworkRepair, DeadCoreIsRestartedAndTheGuardedProxyPointedAtIt) {
  start_core();
  ASSERT_TRUE(apply_system_proxy());
  const auto first_pid = core_manager().child_pid();
  kill_core();
  proxy_->set_outside({});
  const int applies = proxy_->apply_count();
  change_network();
  EXPECT_TRUE(log_.contains("[NetworkMonitor] Core not alive after network change, triggering restart"));
  EXPECT_TRUE(log_.contains("[NetworkMonitor] Core restarted after network change"));
  EXPECT_TRUE(core_manager().is_alive());
  EXPECT_NE(core_manager().child_pid(), first_pid);
  EXPECT_GT(proxy_->apply_count(), applies);
  EXPECT_EQ(proxy_->current().host, "127.0.0.1");
  EXPECT_EQ(proxy_->current().port, mixed_port_);
  EXPECT_TRUE(proxy_->current().enable);
  EXPECT_EQ(proxy_guard_target(), (GuardTarget{"127.0.0.1", mixed_port_}));
  EXPECT_EQ(events_.count("core-status-change"), 0u);
}

TEST_F(NetworkRepair, DeadCoreIsRestartedButAProxyTheUserSwitchedOffStaysOff) {
  start_core();
  kill_core();
  const int applies = proxy_->apply_count();
  change_network();
  EXPECT_TRUE(log_.contains("[NetworkMonitor] Core restarted after network change"));
  EXPECT_TRUE(core_manager().is_alive());
  EXPECT_EQ(proxy_->apply_count(), applies);
  EXPECT_FALSE(proxy_->current().enable);
  EXPECT_EQ(proxy_guard_target(), std::nullopt);
}

TEST_F(NetworkRepair, ACoreTheUserStoppedStaysStopped) {
  start_core();
  ASSERT_TRUE(core_manager().stop());
  const int applies = proxy_->apply_count();
  change_network();
  EXPECT_TRUE(log_.contains("[NetworkMonitor] No core running, nothing to repair"));
  EXPECT_FALSE(log_.contains("triggering restart"));
  EXPECT_EQ(core_manager().mode(), CoreMode::NotRunning);
  EXPECT_EQ(proxy_->apply_count(), applies);
  EXPECT_EQ(events_.count("core-status-change"), 0u);
}

TEST_F(NetworkRepair, FailedRestartReportsTheCoreDown) {
  start_core();
  kill_core();
  std::filesystem::remove(program_.path() / "mihomo");  // the core's executable is gone
  change_network();
  EXPECT_EQ(log_.count(LogLevel::Error, "[NetworkMonitor] Failed to restart core: " +
                                            AppError::core_binary_not_found().message_text()),
            1u);
  const auto sent = events_.named("core-status-change");
  ASSERT_EQ(sent.size(), 1u);
  const auto payload = nlohmann::ordered_json::parse(sent[0].payload);
  ASSERT_EQ(payload.size(), 3u);
  auto key = payload.begin();
  EXPECT_EQ(key.key(), "connected");
  EXPECT_EQ(key.value(), false);
  ++key;
  EXPECT_EQ(key.key(), "coreRunning");
  EXPECT_EQ(key.value(), false);
  ++key;
  EXPECT_EQ(key.key(), "timestamp");
  EXPECT_TRUE(key.value().is_number_integer());
  EXPECT_GT(key.value().get<std::int64_t>(), 1'700'000'000'000);
}

// A core the helper service ran (TUN) and that was lost at a network change is started again
// through the service, with the service's rights, never as our own child (which could not open
// the TUN device while TUN stays on); when the service cannot start it again, TUN goes off with
// it and the pages are told the core is down.
TEST_F(NetworkRepair, ALostServiceCoreIsStartedAgainThroughTheService) {
  for (const bool starts : {true, false}) {
    SCOPED_TRACE(starts ? "the service starts it again" : "the service cannot start it again");
    log_.clear();
    events_.clear();
    adapters_->set({adapter("eth0", {ipv4("192.168.1.20")})});
    auto service = std::make_shared<FakeServiceCores>([this]() -> std::optional<ChildProcess> {
      auto spawned = ChildProcess::spawn({(program_.path() / "mihomo").string(),
                                          {"-d", data_dir().string(), "-f", (data_dir() / "runtime.yaml").string()},
                                          {},
                                          {}});
      if (!spawned) return std::nullopt;
      return std::move(*spawned);
    });
    struct Restore {
      ~Restore() {
        (void)core_manager().stop();
        core_manager().set_service_control(nullptr);
        TunManager::instance().set_enabled(false);
      }
    } restore;
    core_manager().set_service_control(service);
    core_manager().set_api("http://127.0.0.1:" + std::to_string(controller_port_), std::nullopt);
    ASSERT_TRUE(core_manager().own_service_core(std::nullopt));  // as the service-mode start does
    ASSERT_TRUE(core_manager().wait_for_ready(10s));
    core_manager().mark_service_started();
    TunManager::instance().set_enabled(true);
    service->set_starts(starts);
    service->kill_core();
    ASSERT_TRUE(wait_until([] { return !core_manager().is_alive(); }, 10s));

    change_network();
    EXPECT_TRUE(log_.contains("[NetworkMonitor] Core not alive after network change, triggering restart"));
    const auto requests = service->requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0], "STOP");
    EXPECT_EQ(requests[1], "START");
    EXPECT_EQ(core_manager().child_pid(), std::nullopt);  // nothing of ours was started
    if (starts) {
      EXPECT_TRUE(log_.contains("[NetworkMonitor] Core restarted after network change"));
      EXPECT_EQ(core_manager().mode(), CoreMode::Service);
      EXPECT_TRUE(core_manager().is_alive());
      EXPECT_TRUE(TunManager::instance().enabled());
      EXPECT_EQ(events_.count("core-status-change"), 0u);
    } else {
      EXPECT_TRUE(log_.contains("[NetworkMonitor] Failed to restart core: "));
      EXPECT_EQ(core_manager().mode(), CoreMode::NotRunning);
      EXPECT_FALSE(core_manager().is_alive());
      EXPECT_FALSE(TunManager::instance().enabled());
      EXPECT_EQ(events_.count("tun-status-changed"), 1u);
      EXPECT_EQ(events_.count("core-status-change"), 1u);
    }
  }
}

}  // namespace
}  // namespace pelio::test
