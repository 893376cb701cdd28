// The core in Service mode: the service's own server on a temporary socket runs the stand-in
// core as its core; the client starts it through start_via_service and stops it through
// stop_via_service. A recording core owner beside the server tells what the service was asked
// and in which order.

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "core/manager.h"
#include "core_process.h"
#include "events/emitter_config.h"
#include "kit/child_process.h"
#include "kit/fake_clock.h"
#include "kit/http_client.h"
#include "kit/log_capture.h"
#include "service/core_service.h"
#include "service/service_kit.h"
#include "service_client/scripted_service.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string secret = "test-secret-0123456789abcdef";

// The service's core owner, recording every request that reached it. At STOP it notes whether
// the core had already been asked to switch TUN off.
class RecordingCore final : public helper::CoreControl {
 public:
  RecordingCore(const fs::path& service_folder, fs::path journal) : slot_(service_folder), journal_(std::move(journal)) {}
  // The slot lets a held core run on; a test never leaves one behind.
  ~RecordingCore() override { slot_.stop_core_process(); }

  TextResult<void> start_core(const std::string& config_path, const std::string& core_path,
                              std::uint32_t caller_uid) override {
    record("START");
    return slot_.start_core(config_path, core_path, caller_uid);
  }
  // The journal lies in the account's folder, which goes with the core: it is kept as STOP found it.
  TextResult<void> stop_core(std::uint32_t caller_uid) override {
    const std::string journal = test::read_file(journal_);
    const bool tun_off = journal.find(R"("method":"PATCH","target":"/configs")") != std::string::npos;
    record(tun_off ? "STOP after TUN off" : "STOP");
    {
      std::lock_guard lock(mutex_);
      journal_at_stop_ = journal;
    }
    return slot_.stop_core(caller_uid);
  }
  std::string journal_at_stop() const {
    std::lock_guard lock(mutex_);
    return journal_at_stop_;
  }
  void stop_core_process() override { slot_.stop_core_process(); }
  std::optional<helper::HeldCore> held_core() override {
    record("STATUS");
    return slot_.held_core();
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::optional<std::uint32_t> core_pid() { return slot_.held_pid(); }

 private:
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(what));
  }
  helper::CoreProcessSlot slot_;
  fs::path journal_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string journal_at_stop_;
};

class ServiceModeTest : public ::testing::Test {
 protected:
  ServiceModeTest() {
    test::write_file(config_, "external-controller: 127.0.0.1:" + std::to_string(port_) + "\nsecret: " + secret + "\n");
    script("{}");  // turns the stand-in's journal on
    CoreTimings timings;
    timings.ready_timeout = 5s;
    manager_.set_timings(timings);
    // The server opens its socket on its own thread: wait until it answers.
    EXPECT_TRUE(ServiceIpcClient(options_.ipc).wait_for_service_ready().has_value());
    logs_.clear();
  }

  // The service runs the stand-in in its own folder for this account: its script and its journal
  // lie there.
  fs::path core_folder() const { return helper::CoreProcessSlot(folder_.dir.path()).account_folder(::geteuid()); }
  void script(const std::string& json) {
    fs::create_directories(core_folder());
    test::write_file(core_folder() / "core-double.json", json);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  test::LogFile service_log_;
  test::CoreFolder folder_;  // the stand-in core as the service's core
  fs::path config_ = folder_.dir.path() / "runtime.yaml";
  int port_ = test::free_loopback_port();
  RecordingCore core_{folder_.dir.path(), core_folder() / "core-double-journal.jsonl"};
  test::ServerRun server_{core_};
  ServiceModeOptions options_{{server_.socket()}};
  CoreManager manager_;
  test::LogCapture logs_;
};

// The start draws a secret of its own in place of the file's, and the service's core for this
// account (the process STATUS names) is the one the client talks to from then on.
TEST_F(ServiceModeTest, StartsTheCoreBehindASecretOfThisStart) {
  ASSERT_TRUE(start_via_service(manager_, config_, folder_.core(), options_).has_value());
  EXPECT_EQ(manager_.mode(), CoreMode::Service);
  EXPECT_TRUE(manager_.get_status().running);
  EXPECT_EQ(manager_.active_config(), config_);
  const auto [url, drawn] = manager_.get_api_endpoint();
  EXPECT_EQ(url, base_url());
  ASSERT_TRUE(drawn.has_value());
  EXPECT_NE(*drawn, secret);
  EXPECT_NE(test::read_file(config_).find("secret: " + *drawn), std::string::npos);
  ASSERT_TRUE(core_.core_pid().has_value());

  // Nobody without this start's secret steers the core (the file's earlier one included); the
  // manager's client has it.
  EXPECT_EQ(test::http_request(port_, "GET", "/version").status, 401);
  EXPECT_EQ(test::http_request(port_, "PATCH", "/configs", R"({"mode":"global"})").status, 401);
  EXPECT_EQ(test::http_request(port_, "GET", "/version", {}, {{"Authorization", "Bearer " + secret}}).status, 401);
  EXPECT_EQ(test::http_request(port_, "GET", "/version", {}, {{"Authorization", "Bearer " + *drawn}}).status, 200);
  EXPECT_TRUE(manager_.get_api().health_check().has_value());
  // The live-event emitters poll with it too.
  EXPECT_EQ(status_config().api_base_url, base_url());
  EXPECT_EQ(status_config().api_secret, drawn);
  EXPECT_EQ(traffic_config().api_secret, drawn);

  const auto starting = logs_.with_message("Starting Mihomo core via service");
  ASSERT_EQ(starting.size(), 1U);
  EXPECT_EQ(starting[0].field("config"), "\"" + config_.string() + "\"");
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service mode: using controller port " + std::to_string(port_)), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Waiting for Mihomo core to become ready..."), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Core mode set to Service"), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Mihomo core started successfully via service"), 1U);
  EXPECT_EQ(core_.requests(), (std::vector<std::string>{"START", "STATUS"}));
}

TEST_F(ServiceModeTest, AConfigurationWithoutSecretGetsOneBeforeTheCoreStarts) {
  test::write_file(config_, "external-controller: 127.0.0.1:" + std::to_string(port_) + "\n");
  ASSERT_TRUE(start_via_service(manager_, config_, folder_.core(), options_).has_value());
  const auto [url, written] = manager_.get_api_endpoint();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->size(), 32U);
  EXPECT_NE(test::read_file(config_).find("secret: " + *written), std::string::npos);
  EXPECT_EQ(test::http_request(port_, "GET", "/version").status, 401);
  EXPECT_TRUE(manager_.get_api().health_check().has_value());
}

TEST_F(ServiceModeTest, StopSwitchesTunOffThenStopsThenAsksForTheStatus) {
  ASSERT_TRUE(start_via_service(manager_, config_, folder_.core(), options_).has_value());
  logs_.clear();
  ASSERT_TRUE(stop_via_service(manager_, options_).has_value());
  EXPECT_EQ(core_.requests(), (std::vector<std::string>{"START", "STATUS", "STOP after TUN off", "STATUS"}));
  EXPECT_NE(core_.journal_at_stop().find(R"("method":"PATCH","target":"/configs","authorization":"Bearer )" +
                                         *manager_.get_api_endpoint().second +
                                         R"(","body":"{\"tun\":{\"enable\":false}}")"),
            std::string::npos)
      << core_.journal_at_stop();
  // The account's folder went with its core.
  EXPECT_FALSE(fs::exists(core_folder()));
  EXPECT_FALSE(core_.core_pid().has_value());
  EXPECT_EQ(manager_.mode(), CoreMode::NotRunning);
  EXPECT_FALSE(manager_.get_status().running);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Stopping Mihomo core via service..."), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Core stopped confirmed via IPC"), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Mihomo core stopped via service"), 1U);
}

TEST_F(ServiceModeTest, TheManagersOwnStopReachesTheServiceCore) {
  ASSERT_TRUE(start_via_service(manager_, config_, folder_.core(), options_).has_value());
  ASSERT_TRUE(manager_.stop().has_value());
  EXPECT_EQ(core_.requests(), (std::vector<std::string>{"START", "STATUS", "STOP"}));
  EXPECT_FALSE(core_.core_pid().has_value());
  EXPECT_EQ(manager_.mode(), CoreMode::NotRunning);
}

TEST_F(ServiceModeTest, StartingAgainStopsTheRunningCoreFirst) {
  ASSERT_TRUE(start_via_service(manager_, config_, folder_.core(), options_).has_value());
  const auto first = core_.core_pid();
  const auto first_secret = manager_.get_api_endpoint().second;
  ASSERT_TRUE(start_via_service(manager_, config_, folder_.core(), options_).has_value());
  EXPECT_EQ(logs_.count(LogLevel::Info, "Core already running, stopping first..."), 1U);
  EXPECT_EQ(core_.requests(), (std::vector<std::string>{"START", "STATUS", "STOP", "START", "STATUS"}));
  EXPECT_NE(core_.core_pid(), first);
  // Each start its own secret: the first start's no longer opens the core.
  const auto second_secret = manager_.get_api_endpoint().second;
  ASSERT_TRUE(first_secret && second_secret);
  EXPECT_NE(first_secret, second_secret);
  EXPECT_EQ(test::http_request(port_, "GET", "/version", {}, {{"Authorization", "Bearer " + *first_secret}}).status, 401);
  EXPECT_TRUE(manager_.get_api().health_check().has_value());
  EXPECT_EQ(manager_.mode(), CoreMode::Service);
}

TEST_F(ServiceModeTest, ACoreThatNeverAnswersIsStoppedAgain) {
  script(R"({"listen": false})");
  CoreTimings timings;
  timings.ready_timeout = 500ms;
  manager_.set_timings(timings);
  const auto started = start_via_service(manager_, config_, folder_.core(), options_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code(), "E3002");
  EXPECT_EQ(core_.requests(), (std::vector<std::string>{"START", "STATUS", "STOP"}));
  EXPECT_FALSE(core_.core_pid().has_value());
  EXPECT_EQ(manager_.mode(), CoreMode::NotRunning);
  EXPECT_EQ(manager_.get_api_endpoint().first, base_url());  // kept, as the start left it
  EXPECT_EQ(logs_.count(LogLevel::Error, "Mihomo core failed to start via service: " + started.error().message_text()), 1U);
}

TEST_F(ServiceModeTest, MissingFilesFailBeforeAnyRequest) {
  const auto no_config = start_via_service(manager_, folder_.dir.path() / "none.yaml", folder_.core(), options_);
  ASSERT_FALSE(no_config.has_value());
  EXPECT_EQ(no_config.error().code(), "E5003");
  EXPECT_EQ(no_config.error().first(), (folder_.dir.path() / "none.yaml").string());
  EXPECT_EQ(logs_.with_message("Starting Mihomo core via service").size(), 1U);

  const auto no_core = start_via_service(manager_, config_, folder_.dir.path() / "nocore", options_);
  ASSERT_FALSE(no_core.has_value());
  EXPECT_EQ(no_core.error().code(), "E3003");
  EXPECT_EQ(no_core.error().first(), "Mihomo binary not found: \"" + (folder_.dir.path() / "nocore").string() + "\"");
  EXPECT_TRUE(core_.requests().empty());
  EXPECT_EQ(manager_.mode(), CoreMode::NotRunning);
}

TEST_F(ServiceModeTest, ARefusedStartCarriesTheServicesMessage) {
  // The service runs only the core beside its own program.
  test::TempDir elsewhere;
  const fs::path other_core = elsewhere.path() / "mihomo";
  fs::copy_file(folder_.core(), other_core);
  const auto started = start_via_service(manager_, config_, other_core, options_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code(), "E1001");
  EXPECT_EQ(started.error().details(), "Core binary not found: " + other_core.string());
  EXPECT_EQ(manager_.mode(), CoreMode::NotRunning);
}

TEST_F(ServiceModeTest, StopOutsideServiceModeDoesNothing) {
  ASSERT_TRUE(stop_via_service(manager_, options_).has_value());
  EXPECT_TRUE(core_.requests().empty());
  EXPECT_TRUE(logs_.events().empty());
}

// Stops against a scripted service: a failed STOP keeps Service mode, a service that stops
// answering after STOP counts as stopped.
class ServiceModeStopTest : public ServiceModeTest {
 protected:
  // Brings the manager into Service mode with the real server, then points the options at
  // `service`.
  void started_then(const test::ScriptedService& service) {
    ASSERT_TRUE(start_via_service(manager_, config_, folder_.core(), options_).has_value());
    options_.ipc.endpoint = service.endpoint();
    logs_.clear();
  }
};

TEST_F(ServiceModeStopTest, AFailedStopKeepsServiceMode) {
  test::ScriptedService service([](const std::string&) { return std::string("ERR|Lock error: poisoned"); });
  started_then(service);
  const auto stopped = stop_via_service(manager_, options_);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code(), "E3003");
  EXPECT_EQ(stopped.error().first(), "Failed to stop core via service: Lock error: poisoned");
  EXPECT_EQ(manager_.mode(), CoreMode::Service);
}

TEST_F(ServiceModeStopTest, AServiceThatStopsAnsweringCountsAsStopped) {
  std::unique_ptr<test::ScriptedService> service;
  service = std::make_unique<test::ScriptedService>([&](const std::string& request) -> std::optional<std::string> {
    return request == "STOP" ? std::optional<std::string>("OK|Stopped") : std::nullopt;
  });
  started_then(*service);
  const auto stopped = stop_via_service(manager_, options_);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(service->requests(), (std::vector<std::string>{"STOP", "STATUS"}));
  EXPECT_EQ(logs_.count(LogLevel::Debug, "IPC status check failed (may be stopped): Unexpected response: "), 1U);
  EXPECT_EQ(manager_.mode(), CoreMode::NotRunning);
}

TEST_F(ServiceModeStopTest, AStatusThatNeverSaysStoppedEndsAfterTheConfirmationTime) {
  test::ScriptedService service([](const std::string& request) -> std::optional<std::string> {
    return request == "STOP" ? "OK|Stopped" : "OK|Running|77";
  });
  started_then(service);
  // STATUS every 100 ms of a fake clock for 3 s: at 0, 0.1, ... 2.9 s.
  test::FakeClock clock;
  options_.ipc.clock = &clock;
  options_.ipc.sleep = [&](std::chrono::milliseconds pause) {
    EXPECT_EQ(pause, 100ms);
    clock.advance(pause);
  };
  ASSERT_TRUE(stop_via_service(manager_, options_).has_value());
  std::vector<std::string> expected{"STOP"};
  expected.resize(31, "STATUS");
  EXPECT_EQ(service.requests(), expected);
  EXPECT_EQ(logs_.count(LogLevel::Debug, "Waiting for core to stop, current status: Running|77"), 30U);
  EXPECT_FALSE(logs_.contains("Core stopped confirmed via IPC"));
  EXPECT_EQ(manager_.mode(), CoreMode::NotRunning);
}

}  // namespace
}  // namespace pelio
