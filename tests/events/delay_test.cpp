// Delay tests of one node and of whole groups.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/manager.h"
#include "corectl/corectl_fixture.h"
#include "events/support.h"
#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "pelio/build_settings.h"
#include "utils/percent.h"

namespace pelio::test {
namespace {

using nlohmann::json;

const std::string nodes_yaml =
    "mixed-port: 0\n"
    "proxies:\n"
    "  - {name: A, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p}\n"
    "  - {name: B, type: ss, server: 127.0.0.1, port: 2, cipher: aes-128-gcm, password: p}\n"
    "  - {name: C, type: ss, server: 127.0.0.1, port: 3, cipher: aes-128-gcm, password: p}\n"
    "  - {name: D, type: ss, server: 127.0.0.1, port: 4, cipher: aes-128-gcm, password: p}\n"
    "  - {name: E, type: ss, server: 127.0.0.1, port: 5, cipher: aes-128-gcm, password: p}\n"
    "  - {name: Zero, type: ss, server: 127.0.0.1, port: 6, cipher: aes-128-gcm, password: p}\n"
    "proxy-groups:\n"
    "  - {name: Speed, type: select, proxies: [A, B, C, D, E]}\n"
    "  - {name: Mixed, type: url-test, proxies: [A, Zero, A], url: 'http://127.0.0.1/', interval: 300}\n"
    "rules:\n"
    "  - MATCH,Speed\n";

json delay_answer(const std::string& node, int status, const std::string& body) {
  return {{"method", "GET"}, {"path", "/proxies/" + node + "/delay"}, {"status", status}, {"body", body}};
}

// Scripted measurements: A 300, B times out, C 120, D refused, E 80, Zero 0.
std::string delays_script() {
  json responses = json::array({delay_answer("A", 200, R"({"delay":300})"),
                                delay_answer("B", 504, R"({"message":"Timeout"})"),
                                delay_answer("C", 200, R"({"delay":120})"),
                                delay_answer("D", 503, R"({"message":"An error occurred in the delay test"})"),
                                delay_answer("E", 200, R"({"delay":80})"),
                                delay_answer("Zero", 200, R"({"delay":0})")});
  return json{{"responses", responses}}.dump();
}

std::vector<std::pair<std::string, int>> results_of(const json& summary) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& r : summary.at("results")) out.emplace_back(r.at("name"), r.at("delay"));
  return out;
}

TEST(DelayTests, AGroupComesBackFastestFirstWithFailuresLast) {
  auto core = start_stand_in(nodes_yaml, delays_script());
  use_core(core);
  LogCapture logs;
  const json summary = Commands().ok("test_all_delay", {{"group", "Speed"}});
  EXPECT_EQ(results_of(summary),
            (std::vector<std::pair<std::string, int>>{{"E", 80}, {"C", 120}, {"A", 300}, {"B", -1}, {"D", -1}}));
  EXPECT_EQ(summary.at("successCount"), 3);
  EXPECT_EQ(summary.at("failedCount"), 2);
  EXPECT_EQ(logs.count(LogLevel::Info, "Testing delay for 5 proxies"), 1u);
  EXPECT_EQ(logs.count(LogLevel::Info, "Delay test completed: 3 success, 2 failed"), 1u);
}

TEST(DelayTests, ADelayOfZeroIsAFailureThatSortsBeforeEveryPositiveDelay) {
  auto core = start_stand_in(nodes_yaml, delays_script());
  use_core(core);
  const json summary = Commands().ok("test_all_delay", {{"group", "Mixed"}});
  // A is listed twice and measured twice.
  EXPECT_EQ(results_of(summary), (std::vector<std::pair<std::string, int>>{{"Zero", 0}, {"A", 300}, {"A", 300}}));
  EXPECT_EQ(summary.at("successCount"), 2);
  EXPECT_EQ(summary.at("failedCount"), 1);
  EXPECT_EQ(journal_requests(core, "GET", "/proxies/A/delay").size(), 2u);
}

TEST(DelayTests, WithoutAGroupEveryPlainNodeIsMeasuredAndNoGroup) {
  auto core = start_stand_in(nodes_yaml, delays_script());
  use_core(core);
  const json summary = Commands().ok("test_all_delay", json{{"group", nullptr}});
  std::set<std::string> measured;
  for (const auto& line : journal_requests(core, "GET", "/proxies/")) {
    const std::string target = line.at("target");
    measured.insert(target.substr(9, target.find("/delay") - 9));
  }
  for (const char* node : {"A", "B", "C", "D", "E", "Zero", "DIRECT", "REJECT"}) EXPECT_TRUE(measured.contains(node)) << node;
  for (const char* group : {"Speed", "Mixed", "GLOBAL"}) EXPECT_FALSE(measured.contains(group)) << group;
  EXPECT_EQ(summary.at("results").size(), measured.size());
}

TEST(DelayTests, AnUnknownGroupMeasuresNothing) {
  auto core = start_stand_in(nodes_yaml, delays_script());
  use_core(core);
  LogCapture logs;
  json summary = Commands().ok("test_all_delay", {{"group", "speed"}});
  EXPECT_TRUE(summary.at("testId").is_string());
  summary.erase("testId");
  EXPECT_EQ(summary, json({{"results", json::array()}, {"successCount", 0}, {"failedCount", 0}}));
  EXPECT_EQ(logs.count(LogLevel::Info, "Testing delay for 0 proxies"), 1u);
  EXPECT_EQ(logs.count(LogLevel::Info, "Delay test completed: 0 success, 0 failed"), 1u);
}

TEST(DelayTests, OneNodeUsesTheDefaultAddressAndTimeOut) {
  auto core = start_stand_in(nodes_yaml, delays_script());
  use_core(core);
  Commands commands;
  {
    ScopedEnv no_override("PELIO_DELAY_TEST_URL", std::nullopt);
    EXPECT_EQ(commands.ok("test_delay", {{"name", "C"}}), json({{"name", "C"}, {"delay", 120}}));
  }
  {
    ScopedEnv override_url("PELIO_DELAY_TEST_URL", "http://127.0.0.1:7/probe");
    EXPECT_EQ(commands.ok("test_delay", {{"name", "B"}, {"timeout", 0}}), json({{"name", "B"}, {"delay", -1}}));
    EXPECT_EQ(commands.ok("test_delay", {{"name", "Nobody"}, {"url", ""}}), json({{"name", "Nobody"}, {"delay", -1}}));
  }
  std::vector<std::string> targets;
  for (const auto& line : journal_requests(core, "GET", "/proxies/")) targets.push_back(line.at("target"));
  EXPECT_EQ(targets,
            (std::vector<std::string>{
                "/proxies/C/delay?url=" + percent_encode(build_settings::default_delay_test_url) + "&timeout=5000",
                "/proxies/B/delay?url=http%3A%2F%2F127.0.0.1%3A7%2Fprobe&timeout=0",
                "/proxies/Nobody/delay?url=&timeout=5000"}));
}

// With no core, the group test is refused at once with the code of a core that is not running
// (the page says so in its language), without waiting for one; a core of ours whose controller
// does not answer fails the command as the list's failure.
TEST(DelayTests, WithoutACoreTheTestIsRefusedAtOnce) {
  core_manager().set_api("http://127.0.0.1:" + std::to_string(free_loopback_port()), std::nullopt);
  // A wait would outlast any test: there must be none.
  const CoreTimings saved = core_manager().timings();
  CoreTimings long_waits = saved;
  long_waits.api_ready_default = std::chrono::hours(1);
  long_waits.ready_timeout = std::chrono::hours(1);
  core_manager().set_timings(long_waits);
  LogCapture logs;
  Commands commands;
  EXPECT_EQ(commands.ok("test_delay", {{"name", "A"}}), json({{"name", "A"}, {"delay", -1}}));
  const auto answer = commands.call("test_all_delay", {{"group", "Speed"}});
  core_manager().set_timings(saved);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error_record().at("code"), "E1003");
  EXPECT_EQ(answer.error_record().at("category"), "core");
  EXPECT_FALSE(logs.contains("Testing delay for"));
  EXPECT_FALSE(commands.call("test_delay", {{"name", "A"}, {"timeout", -1}}).ok);  // argument error
}

// Every node failing in a test whose controller answered all along is what the nodes did (an
// offline machine): measured once and said as failed.
TEST(DelayTests, NoNodeAnsweringWithTheCoreUpIsMeasuredOnce) {
  const json responses = json::array({delay_answer("B", 504, R"({"message":"Timeout"})"),
                                      delay_answer("D", 503, R"({"message":"An error occurred in the delay test"})")});
  std::string yaml = nodes_yaml;
  yaml.insert(yaml.find("rules:"), "  - {name: Dead, type: select, proxies: [B, D]}\n");
  auto core = start_stand_in(yaml, json{{"responses", responses}}.dump());
  use_core(core);
  const json summary = Commands().ok("test_all_delay", {{"group", "Dead"}});
  EXPECT_EQ(results_of(summary), (std::vector<std::pair<std::string, int>>{{"B", -1}, {"D", -1}}));
  EXPECT_EQ(summary.at("failedCount"), 2);
  EXPECT_EQ(journal_requests(core, "GET", "/proxies/B/delay").size(), 1u);
  EXPECT_EQ(journal_requests(core, "GET", "/proxies/D/delay").size(), 1u);
}

// A start of the core by the core manager, held open as long as a test needs: the "core" is a
// program that only waits, and the controller is the test's own server, whose readiness the
// test decides.
class DelayDuringStart : public CoreTest {
 protected:
  DelayDuringStart() { core_manager().set_timings(short_timings()); }
  ~DelayDuringStart() override {
    if (starting_.joinable()) starting_.join();
  }

  // The started "core" holds its controller and mixed ports and carries the controller's
  // connections to the test's server on `server_port`.
  void start_core_on(int server_port) {
    const auto waiter = program_.path() / "waiting-core";
    CoreConfigText config;
    write_file(waiter, "#!/bin/sh\nexec " + std::string(PELIO_TEST_RELAY) + " " + std::to_string(config.controller_port) +
                           ":" + std::to_string(server_port) + " " + std::to_string(config.mixed_port) + ":0\n");
    std::filesystem::permissions(waiter, std::filesystem::perms::owner_all);
    config.secret.reset();
    const auto file = write_config(data_dir() / "runtime.yaml", config);
    starting_ = std::thread([waiter, file] { started = core_manager().start(waiter, file).has_value(); });
    ASSERT_TRUE(wait_until([] { return core_manager().starting(); }, std::chrono::seconds(10)));
  }

  static inline std::atomic<bool> started{false};
  std::thread starting_;
};

const char* one_node_listing = R"({"proxies":{"A":{"name":"A","type":"Shadowsocks","history":[]},)"
                               R"("G":{"name":"G","type":"Selector","history":[],"all":["A"]}}})";

// A core still loading its nodes when the test starts (every measurement refused) gives the
// nodes' real delays once its start has ended, not a list of failures.
TEST_F(DelayDuringStart, ATestOverlappingTheCoresStartGivesTheDelaysOnceItIsReady) {
  std::atomic<int> asked{0};
  std::atomic<int> version_asked{0};
  std::atomic<bool> first_measured{false};
  httplib::Server server;
  server.set_keep_alive_max_count(1);  // one request per connection: stopping waits for no idle one
  // The start ends only once the first round of measurements is over.
  server.Get("/version", [&](const httplib::Request&, httplib::Response& res) {
    ++version_asked;
    while (!first_measured) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content(R"({"version":"v1"})", "application/json");
  });
  server.Get("/proxies", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(one_node_listing, "application/json");
  });
  server.Get("/proxies/A/delay", [&](const httplib::Request&, httplib::Response& res) {
    if (++asked == 1) {
      res.status = 404;
      res.set_content(R"({"message":"resource not found"})", "application/json");
      first_measured = true;
      return;
    }
    res.set_content(R"({"delay":42})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  start_core_on(port);
  // The start's readiness checks have begun: the manager asks this controller now.
  ASSERT_TRUE(wait_until([&] { return version_asked > 0; }, std::chrono::seconds(10)));
  const json summary = Commands().ok("test_all_delay", {{"group", "G"}});
  first_measured = true;
  starting_.join();
  server.stop();
  serving.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(results_of(summary), (std::vector<std::pair<std::string, int>>{{"A", 42}}));
  EXPECT_EQ(asked.load(), 2);
}

// A test asked for while the core starts and its controller does not listen yet (the automatic
// one after sign-in) waits for the start instead of failing.
TEST_F(DelayDuringStart, ATestAskedForWhileTheCoreStartsWaitsForIt) {
  httplib::Server server;
  server.set_keep_alive_max_count(1);  // one request per connection: stopping waits for no idle one
  server.Get("/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"v1"})", "application/json");
  });
  server.Get("/proxies", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(one_node_listing, "application/json");
  });
  server.Get("/proxies/A/delay", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"delay":7})", "application/json");
  });
  const int port = free_loopback_port();
  start_core_on(port);
  // The controller opens only once the command has found it silent.
  std::thread serving([&] {
    logs_.wait_for("Health check request failed", std::chrono::seconds(10));
    server.listen("127.0.0.1", port);
  });
  const auto answer = Commands().call("test_all_delay", {{"group", "G"}});
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  starting_.join();
  server.stop();
  serving.join();
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(results_of(answer.value), (std::vector<std::pair<std::string, int>>{{"A", 7}}));
}

// The pages see how far a test has come: from 0 to every node, never backwards.
TEST(DelayTests, ProgressIsReportedFromNoneToEveryNode) {
  auto core = start_stand_in(nodes_yaml, delays_script());
  use_core(core);
  EventRecorder events;
  ASSERT_TRUE(Commands().ok("test_all_delay", {{"group", "Speed"}}).is_object());
  const auto reports = events.named("delay-test-progress");
  ASSERT_GE(reports.size(), 2u);
  std::size_t last = 0;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const json payload = json::parse(reports[i].payload);
    EXPECT_EQ(payload.at("total"), 5);
    const auto done = payload.at("done").get<std::size_t>();
    if (i == 0) {
      EXPECT_EQ(done, 0u);
    }
    EXPECT_GE(done, last);
    last = done;
  }
  EXPECT_EQ(last, 5u);
}

// Two tests at once (two windows, a node list and a country list) each follow their own count:
// every report names its test, and each test's reports run from 0 to its own group's size. A
// test the page gave no id gets one, named in its reports and its answer alike.
TEST(DelayTests, TwoTestsAtOnceEachReportTheirOwnProgress) {
  auto core = start_stand_in(nodes_yaml, delays_script());
  use_core(core);
  EventRecorder events;
  json speed;
  json mixed;
  std::thread first([&] { speed = Commands().ok("test_all_delay", {{"group", "Speed"}, {"testId", "window-1"}}); });
  std::thread second([&] { mixed = Commands().ok("test_all_delay", {{"group", "Mixed"}, {"testId", "window-2"}}); });
  first.join();
  second.join();
  const json unnamed = Commands().ok("test_all_delay", {{"group", "Speed"}});
  EXPECT_EQ(speed.at("testId"), "window-1");
  EXPECT_EQ(mixed.at("testId"), "window-2");
  const std::string drawn = unnamed.at("testId");
  EXPECT_FALSE(drawn.empty());

  std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> by_test;
  for (const auto& report : events.named("delay-test-progress")) {
    const json payload = json::parse(report.payload);
    by_test[payload.at("testId")].emplace_back(payload.at("done"), payload.at("total"));
  }
  const std::map<std::string, std::size_t> sizes{{"window-1", 5}, {"window-2", 3}, {drawn, 5}};
  ASSERT_EQ(by_test.size(), sizes.size());
  for (const auto& [id, size] : sizes) {
    const auto& reports = by_test[id];
    ASSERT_GE(reports.size(), 2u) << id;
    EXPECT_EQ(reports.front().first, 0u) << id;
    EXPECT_EQ(reports.back().first, size) << id;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].second, size) << id;
      if (i > 0) {
        EXPECT_GE(reports[i].first, reports[i - 1].first) << id;
      }
    }
  }
}

// An id the page makes up is sent back in every report: an empty or an overlong one is refused
// before anything is measured.
TEST(DelayTests, AnEmptyOrOverlongTestIdIsRefused) {
  auto core = start_stand_in(nodes_yaml, delays_script());
  use_core(core);
  EventRecorder events;
  for (const std::string& id : {std::string(), std::string(65, 'x'), std::string(1 << 20, 'x')}) {
    const auto answer = Commands().call("test_all_delay", {{"group", "Speed"}, {"testId", id}});
    EXPECT_FALSE(answer.ok) << id.size();
  }
  EXPECT_TRUE(Commands().call("test_all_delay", {{"group", "Speed"}, {"testId", std::string(64, 'x')}}).ok);
  EXPECT_EQ(journal_requests(core, "GET", "/proxies/A/delay").size(), 1u);
  for (const auto& report : events.named("delay-test-progress")) {
    EXPECT_EQ(json::parse(report.payload).at("testId"), std::string(64, 'x'));
  }
}

// A large group is measured all at once: every node's request is open at the same moment (each
// measurement here waits until all of them have arrived), so the group takes as long as its
// slowest node rather than a number of rounds.
TEST(DelayTests, ALargeGroupIsMeasuredAllAtOnce) {
  constexpr int nodes = 300;
  json members = json::array();
  json proxies = json::object();
  for (int i = 0; i < nodes; ++i) {
    const std::string name = "n" + std::to_string(i);
    members.push_back(name);
    proxies[name] = {{"name", name}, {"type", "Shadowsocks"}, {"history", json::array()}};
  }
  proxies["Big"] = {{"name", "Big"}, {"type", "Selector"}, {"history", json::array()}, {"all", members}};
  const std::string listing = json{{"proxies", proxies}}.dump();

  std::mutex mutex;
  std::condition_variable arrived;
  int in_flight = 0;
  int most = 0;
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(nodes + 8); };
  server.set_keep_alive_max_count(1);  // one request per connection: stopping waits for no idle one
  // The library listens with a backlog of 5; taken up to the system's default once bound.
  int listening = -1;
  server.set_socket_options([&](int sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  server.Get("/proxies", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(listing, "application/json");
  });
  server.Get(R"(/proxies/n(\d+)/delay)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock lock(mutex);
      most = std::max(most, ++in_flight);
      arrived.notify_all();
      arrived.wait_for(lock, std::chrono::seconds(5), [&] { return most == nodes; });
      --in_flight;
    }
    res.set_content(json{{"delay", 1 + std::stoi(req.matches[1].str()) % 7}}.dump(), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GE(listening, 0);
  ::listen(listening, SOMAXCONN);
  std::thread serving([&] { server.listen_after_bind(); });
  core_manager().set_api("http://127.0.0.1:" + std::to_string(port), std::nullopt);
  // The controller is this test's own server: this process stands in for the core.
  core_manager().set_stand_in_core(static_cast<std::uint32_t>(::getpid()));

  const json summary = Commands().ok("test_all_delay", {{"group", "Big"}});
  core_manager().set_stand_in_core(std::nullopt);
  server.stop();
  serving.join();

  EXPECT_EQ(most, nodes);
  ASSERT_EQ(summary.at("results").size(), static_cast<std::size_t>(nodes));
  EXPECT_EQ(summary.at("successCount"), nodes);
  // Sorted by delay, ties in the group's order.
  int previous_delay = 0;
  int previous_index = -1;
  for (const auto& r : summary.at("results")) {
    const int delay = r.at("delay");
    const int index = std::stoi(r.at("name").get<std::string>().substr(1));
    ASSERT_GE(delay, previous_delay);
    if (delay == previous_delay) {
      ASSERT_GT(index, previous_index);
    }
    previous_delay = delay;
    previous_index = index;
  }
}

}  // namespace
}  // namespace pelio::test
