// The TUN switch through the helper service. The service manager and the elevation prompt are
// fakes (an accepted prompt does to the fake service what the service tool would do); the
// service's own server answers on a temporary socket and runs the stand-in core, which also
// serves as our sidecar core. Settings, sub.yaml and runtime.yaml live in a temporary data home.

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "config/mihomo/runtime_config.h"
#include "config/settings/settings_manager.h"
#include "core/manager.h"
#include "core_process.h"
#include "events/emitter_config.h"
#include "kit/child_process.h"
#include "kit/event_recorder.h"
#include "kit/fake_elevation.h"
#include "kit/fake_service_manager.h"
#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "lib/dispatcher.h"
#include "pelio/build_settings.h"
#include "platform/service_ipc.h"
#include "service/service_kit.h"
#include "service_client/scripted_service.h"
#include "state/app_state.h"
#include "events/status_emitter.h"
#include "platform/system_proxy.h"
#include "system/proxy_control.h"
#include "system/system_proxy.h"
#include "system/tun_manager.h"
#include "system/core_given_up.h"
#include "system/left_changes.h"
#include "state/encrypted_app_data.h"
#include "system/tun_switch.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using PState = platform::ServiceState;
using test::FakeElevation;

// The service's core owner. The service runs the stand-in core in a folder of its own for the
// account, which goes when the core stops: the stand-in's script is put there before each START,
// and its journal kept as the stop found it.
class JournalKeepingCore final : public helper::CoreControl {
 public:
  explicit JournalKeepingCore(helper::CoreProcessSlot& slot) : slot_(slot) {}

  TextResult<void> start_core(const std::string& config_path, const std::string& core_path,
                              std::uint32_t caller_uid) override {
    fs::create_directories(folder());
    test::write_file(folder() / "core-double.json", "{}");
    return slot_.start_core(config_path, core_path, caller_uid);
  }
  TextResult<void> stop_core(std::uint32_t caller_uid) override {
    keep();
    ++stops_;
    return slot_.stop_core(caller_uid);
  }
  void stop_core_process() override {
    keep();
    slot_.stop_core_process();
  }
  std::optional<helper::HeldCore> held_core() override { return slot_.held_core(); }

  // How many STOP requests reached the service.
  int stops() const { return stops_.load(); }

  // The journals of the cores that stopped and of the one running now.
  std::string journal() const {
    std::lock_guard lock(mutex_);
    return kept_ + test::read_file(folder() / "core-double-journal.jsonl");
  }

 private:
  fs::path folder() const { return slot_.account_folder(::geteuid()); }
  void keep() {
    std::lock_guard lock(mutex_);
    kept_ += test::read_file(folder() / "core-double-journal.jsonl");
  }

  helper::CoreProcessSlot& slot_;
  mutable std::mutex mutex_;
  std::string kept_;
  std::atomic<int> stops_{0};
};

class TunSwitchTest : public ::testing::Test {
 protected:
  TunSwitchTest() {
    // The program folder holds the core and the service program; the service runs that core.
    test::write_file(folder_.dir.path() / std::string(platform::helper_service_program_name()), "#!/bin/sh\nexit 0\n");
    set_program_folder_override(folder_.dir.path());

    fs::create_directories(data_dir());
    test::write_file(data_dir() / "sub.yaml", "external-controller: 127.0.0.1:" + std::to_string(test::free_loopback_port()) +
                                                  "\nmixed-port: " + std::to_string(test::free_loopback_port()) +
                                                  "\nmode: rule\nrules:\n  - MATCH,DIRECT\n");
    test::write_file(data_dir() / "core-double.json", "{}");  // the stand-in keeps a journal beside runtime.yaml

    CoreTimings timings;
    timings.ready_timeout = 10s;
    timings.first_pause = 20ms;
    timings.longest_pause = 200ms;
    manager_.set_timings(timings);

    options_.manager = &manager_;
    options_.tools = HelperServiceTools{services_, elevation_, folder_.dir.path()};
    options_.service.ipc.endpoint = server_.socket();
    options_.service.ipc.ready = {2s, 20ms, 100ms};
    options_.sleep = [this](std::chrono::milliseconds pause) {
      std::lock_guard lock(pauses_lock_);
      pauses_.push_back(pause);
    };

    // An accepted prompt does what the service program and the service tool would do.
    elevation_->on_run = [this](const platform::ElevatedRunRequest& request) {
      if (on_prompt) on_prompt(request.args.front());
      const auto& answer = elevation_->answer;
      if (answer.outcome != platform::ElevatedRunResult::Outcome::Exited || answer.exit_code != 0) return;
      const std::string& what = request.args.front();
      if (what == "install") registered(PState::Running);  // installing starts the service
      if (what == "uninstall") services_->service.reset();
      if (what == "start" && services_->service) services_->service->state = PState::Running;
      if (what == "stop" && services_->service) services_->service->state = PState::Stopped;
    };
    registered(PState::Running);
  }

  ~TunSwitchTest() override {
    (void)manager_.stop();
    slot_.stop_core_process();
    set_program_folder_override(std::nullopt);
  }

  fs::path data_dir() const { return home_.data_home() / std::string(build_settings::app_identifier); }
  fs::path runtime() const { return data_dir() / "runtime.yaml"; }

  void registered(PState state) {
    services_->service = test::FakeServiceManager::Registered{
        {std::string(platform::helper_service_name), "Pelio Service", folder_.dir.path() / "pelio-service"}, "", state};
  }

  // Our own core on a runtime.yaml generated from the current settings.
  void start_sidecar() {
    ASSERT_TRUE(generate_runtime_config().has_value());
    ASSERT_TRUE(manager_.start(folder_.core(), runtime()).has_value());
    ASSERT_EQ(manager_.mode(), CoreMode::Sidecar);
  }

  bool tun_setting() const { return read_settings().value().tun.enable; }
  bool runtime_has_tun() const { return test::read_file(runtime()).find("\ntun:") != std::string::npos; }
  std::string runtime_controller() const {
    const std::string text = test::read_file(runtime());
    const auto at = text.find("external-controller: ");
    return text.substr(at + 21, text.find('\n', at) - at - 21);
  }

  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& run : elevation_->runs()) out.push_back(run.args.front());
    return out;
  }

  // The stand-ins' journals, the sidecar's and then the service's: every controller request they
  // answered, as {method, target, body}.
  std::vector<nlohmann::json> requests(std::string_view method, std::string_view target) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(test::read_file(data_dir() / "core-double-journal.jsonl") + service_core_.journal());
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto entry = nlohmann::json::parse(line);
      if (entry.value("method", "") == method && entry.value("target", "") == target) out.push_back(entry);
    }
    return out;
  }

  std::vector<std::string> tun_events() const {
    std::vector<std::string> out;
    for (const auto& event : events_.named("tun-status-changed")) out.push_back(event.payload);
    return out;
  }

  std::size_t log_index(std::string_view message) const {
    const auto all = logs_.events();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].message == message) return i;
    }
    return all.size();
  }

  test::TempDataHome home_;
  test::LogFile service_log_;
  test::CoreFolder folder_;
  helper::CoreProcessSlot slot_{folder_.dir.path()};
  JournalKeepingCore service_core_{slot_};
  test::ServerRun server_{service_core_};
  std::shared_ptr<test::FakeServiceManager> services_ = std::make_shared<test::FakeServiceManager>();
  std::shared_ptr<FakeElevation> elevation_ = std::make_shared<FakeElevation>();
  std::function<void(const std::string&)> on_prompt;
  CoreManager manager_;
  TunSwitchOptions options_;
  std::mutex pauses_lock_;
  std::vector<std::chrono::milliseconds> pauses_;
  test::EventRecorder events_;
  test::LogCapture logs_;
};

TEST_F(TunSwitchTest, OnMovesASidecarCoreIntoTheRunningService) {
  start_sidecar();
  const auto sidecar = manager_.child_pid();
  ASSERT_TRUE(sidecar.has_value());

  const auto switched = toggle_tun_mode(true, options_);
  ASSERT_TRUE(switched.has_value()) << switched.error().into_error_text();
  EXPECT_TRUE(*switched);

  // Service mode with the TUN configuration; the service runs the core, our child is gone.
  EXPECT_TRUE(tun_setting());
  EXPECT_TRUE(runtime_has_tun());
  EXPECT_EQ(manager_.mode(), CoreMode::Service);
  EXPECT_TRUE(slot_.held_pid().has_value());
  EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(*sidecar); }));
  EXPECT_TRUE(manager_.get_api().health_check().has_value());

  // Controller and traffic emitter at 127.0.0.1 and runtime.yaml's controller port.
  const std::string base = "http://" + runtime_controller();
  EXPECT_TRUE(base.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(manager_.get_api_endpoint().first, base);
  EXPECT_EQ(traffic_config().api_base_url, base);
  EXPECT_EQ(traffic_config().interval_ms, 1000U);

  // A service that is installed, running and answering needs no prompt at all.
  EXPECT_TRUE(prompts().empty());
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(tun_events(), std::vector<std::string>{R"({"enabled":true})"});
  for (const char* line : {"Toggling TUN mode: true", "Service status: Running", "Waiting for service IPC ready...",
                           "Starting core via service...", "Mihomo core started via service with TUN enabled",
                           "TUN mode toggled to: true"}) {
    EXPECT_EQ(logs_.count(LogLevel::Info, line), 1U) << line;
  }
  EXPECT_EQ(logs_.count(LogLevel::Info, "Starting service..."), 0U);
}

TEST_F(TunSwitchTest, OnInstallsAMissingServiceBehindThePrompt) {
  services_->service.reset();
  ASSERT_TRUE(toggle_tun_mode(true, options_).has_value());
  EXPECT_EQ(prompts(), std::vector<std::string>{"install"});
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{1000ms});  // settle before reading the state again
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service not installed, installing automatically..."), 1U);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Service status after install: Running"), 1U);
  EXPECT_EQ(manager_.mode(), CoreMode::Service);
  EXPECT_EQ(tun_events(), std::vector<std::string>{R"({"enabled":true})"});
}

TEST_F(TunSwitchTest, AServiceThatIsNotRunningIsStarted) {
  for (const PState state : {PState::Stopped, PState::StartPending}) {
    registered(state);
    elevation_->on_run = [this](const platform::ElevatedRunRequest&) { services_->service->state = PState::Running; };
    ASSERT_TRUE(toggle_tun_mode(true, options_).has_value()) << static_cast<int>(state);
    EXPECT_EQ(elevation_->runs().back().args.front(), "start");
    EXPECT_EQ(services_->service->state, PState::Running);
  }
  EXPECT_EQ(logs_.count(LogLevel::Info, "Starting service..."), 2U);
  EXPECT_EQ(manager_.mode(), CoreMode::Service);
}

TEST_F(TunSwitchTest, ARefusedPromptLeavesTheSettingAndTheConfigurationOff) {
  start_sidecar();
  services_->service.reset();
  elevation_->answer = FakeElevation::refused();

  const auto switched = toggle_tun_mode(true, options_);
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error().code(), "E3003");
  EXPECT_EQ(switched.error().message_text(), "用户取消了权限提升请求");

  EXPECT_FALSE(tun_setting());
  EXPECT_FALSE(runtime_has_tun());  // the next sidecar start asks for no TUN device
  EXPECT_EQ(manager_.mode(), CoreMode::Sidecar);
  EXPECT_TRUE(manager_.get_api().health_check().has_value());
  EXPECT_TRUE(tun_events().empty());
  EXPECT_EQ(logs_.count(LogLevel::Info, "TUN setting restored to: false"), 1U);
}

TEST_F(TunSwitchTest, ServiceStepFailuresCarryTheirTexts) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string expected_start;
  };
  const Case cases[] = {
      {"install fails", [&] { services_->service.reset(); elevation_->answer = FakeElevation::exited(1); },
       "安装服务失败: Failed to install service with exit code: Some(1)"},
      // Without a polkit agent nobody was asked: the reason, never a cancel.
      {"no agent to ask", [&] { services_->service.reset(); elevation_->answer = FakeElevation::unavailable(); },
       "安装服务失败: Failed to install service with exit code: Some(-1) (no authentication agent could ask for the password)"},
      {"start fails", [&] { registered(PState::Stopped); elevation_->answer = FakeElevation::exited(5); },
       "启动服务失败: "},
      {"reinstall refused",
       [&] {
         options_.service.ipc.endpoint = folder_.dir.path() / "nobody-listens";
         options_.service.ipc.ready.limit = 100ms;
         elevation_->answer = FakeElevation::refused();
       },
       "重装服务失败: Failed to install service with exit code: Some(-1) (elevation cancelled)"},
  };
  const TunSwitchOptions original = options_;
  for (const Case& c : cases) {
    options_ = original;
    registered(PState::Running);
    elevation_->answer = FakeElevation::exited(0);
    c.arrange();
    const auto switched = toggle_tun_mode(true, options_);
    ASSERT_FALSE(switched.has_value()) << c.name;
    EXPECT_EQ(switched.error().code(), "E3003") << c.name;
    EXPECT_TRUE(switched.error().message_text().starts_with(c.expected_start))
        << c.name << ": " << switched.error().message_text();
    EXPECT_FALSE(tun_setting()) << c.name;
    EXPECT_EQ(manager_.mode(), CoreMode::NotRunning) << c.name;
  }
  EXPECT_TRUE(tun_events().empty());
}

TEST_F(TunSwitchTest, AServiceThatNeverAnswersIsReinstalledOnceThenTimesOut) {
  options_.service.ipc.endpoint = folder_.dir.path() / "nobody-listens";
  options_.service.ipc.ready.limit = 100ms;

  const auto switched = toggle_tun_mode(true, options_);
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error().code(), "E3003");
  const std::string text = switched.error().message_text();
  EXPECT_TRUE(text.starts_with("服务启动超时: Service IPC not ready after ")) << text;

  // Stop, pause, uninstall, pause, install (which starts the service), then the second wait.
  EXPECT_EQ(prompts(), (std::vector<std::string>{"stop", "uninstall", "install"}));
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
  EXPECT_EQ(services_->service->state, PState::Running);  // reinstalled
  bool warned = false;
  for (const auto& event : logs_.events()) {
    warned |= event.level == LogLevel::Warn && event.message.starts_with("Service IPC failed: ") &&
              event.message.ends_with(", attempting reinstall...");
  }
  EXPECT_TRUE(warned);
  EXPECT_FALSE(tun_setting());
}

TEST_F(TunSwitchTest, AStartTheServiceRefusesCarriesItsText) {
  test::ScriptedService refusing([](const std::string& request) -> std::optional<std::string> {
    if (request == "VERSION") return "OK|1.0.0";
    if (request.starts_with("START|")) return "ERR|Core binary not found";
    return "OK|Stopped";
  });
  options_.service.ipc.endpoint = refusing.endpoint();
  start_sidecar();

  const auto switched = toggle_tun_mode(true, options_);
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error().code(), "E3003");
  EXPECT_TRUE(switched.error().message_text().starts_with("通过服务启动核心失败: ")) << switched.error().message_text();
  EXPECT_NE(switched.error().message_text().find("Core binary not found"), std::string::npos);
  // The sidecar was stopped before START: no core runs now, and the setting is off again.
  EXPECT_EQ(manager_.mode(), CoreMode::NotRunning);
  EXPECT_FALSE(tun_setting());
}

// The service's own slot over a core that gives up at once, whatever core the client names.
class CoreThatExitsAtOnce final : public helper::CoreControl {
 public:
  TextResult<void> start_core(const std::string& config_path, const std::string&, std::uint32_t caller_uid) override {
    return slot_.start_core(config_path, folder_.core().string(), caller_uid);
  }
  TextResult<void> stop_core(std::uint32_t caller_uid) override { return slot_.stop_core(caller_uid); }
  void stop_core_process() override { slot_.stop_core_process(); }
  std::optional<helper::HeldCore> held_core() override { return slot_.held_core(); }

 private:
  test::CoreFolder folder_{"echo 'loading rule sets'\necho 'fatal: rule set not found' >&2\nexit 2\n"};
  helper::CoreProcessSlot slot_{folder_.dir.path()};
};

// The service's refusal reaches the screen as it stands, and TUN is not reported on.
TEST_F(TunSwitchTest, ACoreThatExitsAtOnceIsReportedWithItsExitAndTunStaysOff) {
  CoreThatExitsAtOnce core;
  test::ServerRun service(core);
  options_.service.ipc.endpoint = service.socket();
  start_sidecar();

  const auto switched = toggle_tun_mode(true, options_);
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error().code(), "E3003");
  EXPECT_NE(switched.error().message_text().find(
                "Core exited before it was ready (exit code 2), last output: fatal: rule set not found"),
            std::string::npos)
      << switched.error().message_text();
  EXPECT_EQ(manager_.mode(), CoreMode::NotRunning);
  EXPECT_FALSE(tun_setting());
  for (const auto& event : tun_events()) EXPECT_EQ(event.find("true"), std::string::npos) << event;
}

TEST_F(TunSwitchTest, OffMovesTheCoreBackToASidecarAndLeavesTheServiceRunning) {
  ASSERT_TRUE(toggle_tun_mode(true, options_).has_value());
  const auto service_core = slot_.held_pid();
  ASSERT_TRUE(service_core.has_value());

  const auto switched = toggle_tun_mode(false, options_);
  ASSERT_TRUE(switched.has_value()) << switched.error().into_error_text();
  EXPECT_FALSE(*switched);

  // TUN switched off in the running core before it was stopped.
  const auto patches = requests("PATCH", "/configs");
  ASSERT_EQ(patches.size(), 1U);
  EXPECT_EQ(patches[0]["body"], R"({"tun":{"enable":false}})");
  EXPECT_FALSE(slot_.held_pid().has_value());
  EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(*service_core); }));

  EXPECT_EQ(manager_.mode(), CoreMode::Sidecar);
  EXPECT_TRUE(manager_.get_api().health_check().has_value());
  EXPECT_FALSE(tun_setting());
  EXPECT_FALSE(runtime_has_tun());
  EXPECT_EQ(services_->service->state, PState::Running);
  EXPECT_EQ(tun_events(), (std::vector<std::string>{R"({"enabled":true})", R"({"enabled":false})"}));
  EXPECT_EQ(logs_.count(LogLevel::Info, "Mihomo core restarted in direct mode"), 1U);
}

// A run that ended in TUN mode without its clean-up left its core in the helper service, and the
// system's traffic on that core's TUN device. The next start switches TUN off in that core and
// has the service stop it, once; a service that does not answer is asked again at the start after;
// a core in the service that no run of this data folder recorded is not the start's to stop.
TEST_F(TunSwitchTest, ACoreAnEndedRunLeftInTheServiceIsStoppedByTheNextStartAndNoOtherOne) {
  ASSERT_TRUE(toggle_tun_mode(true, options_).has_value());
  const auto left = slot_.held_pid();
  ASSERT_TRUE(left.has_value());
  // Nothing of the ended client stops it; its next start reads what it recorded.
  const auto next_start = [&](const fs::path& endpoint) {
    AppDataStore store;
    LeftChangesOptions options;
    options.store = &store;
    options.proxy = std::make_shared<platform::MemorySystemProxy>();
    options.service = options_.service;
    options.service.ipc.endpoint = endpoint;
    undo_left_changes(options);
  };
  next_start(folder_.dir.path() / "nobody-listens");
  EXPECT_EQ(slot_.held_pid(), left);
  EXPECT_TRUE(logs_.contains("Cannot stop the core an earlier run left in the helper service: The helper service does "
                             "not answer: Failed to connect to service: No such file or directory"));

  next_start(server_.socket());
  EXPECT_FALSE(slot_.held_pid().has_value());
  EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(*left); }));
  EXPECT_EQ(service_core_.stops(), 1);
  const auto patches = requests("PATCH", "/configs");
  ASSERT_EQ(patches.size(), 1U);
  EXPECT_EQ(patches[0]["body"], R"({"tun":{"enable":false}})");
  EXPECT_TRUE(logs_.contains("Core left in the helper service stopped"));

  // A core in the service that this client's runs did not leave there.
  manager_.mark_service_stopped();
  ASSERT_TRUE(ServiceIpcClient(options_.service.ipc).send_start(runtime().string(), folder_.core().string()));
  const auto other = slot_.held_pid();
  ASSERT_TRUE(other.has_value());
  next_start(server_.socket());
  EXPECT_EQ(slot_.held_pid(), other);
  EXPECT_EQ(service_core_.stops(), 1);
}

TEST_F(TunSwitchTest, OffWithASidecarOnlyReloadsTheConfiguration) {
  start_sidecar();
  const auto pid = manager_.child_pid();

  ASSERT_TRUE(toggle_tun_mode(false, options_).has_value());
  const auto reloads = requests("PUT", "/configs?force=true");
  ASSERT_EQ(reloads.size(), 1U);
  EXPECT_EQ(nlohmann::json::parse(reloads[0]["body"].get<std::string>()),
            (nlohmann::json{{"path", runtime().string()}, {"payload", ""}}));
  EXPECT_EQ(manager_.child_pid(), pid);
  EXPECT_EQ(manager_.mode(), CoreMode::Sidecar);
  EXPECT_TRUE(elevation_->runs().empty());
  EXPECT_EQ(tun_events(), std::vector<std::string>{R"({"enabled":false})"});
}

TEST_F(TunSwitchTest, OffWithoutACoreFailsButKeepsTheSettingOff) {
  ASSERT_TRUE(toggle_tun_mode(true, options_).has_value());
  ASSERT_TRUE(manager_.stop().has_value());

  const auto switched = toggle_tun_mode(false, options_);
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error().code(), "E3003");
  EXPECT_FALSE(tun_setting());
  EXPECT_EQ(tun_events(), std::vector<std::string>{R"({"enabled":true})"});
}

// A second switch waits for the first: while the first one waits at the prompt, the second has
// not even begun.
TEST_F(TunSwitchTest, SwitchesRunOneAtATime) {
  services_->service.reset();
  std::mutex mutex;
  std::condition_variable changed;
  bool at_prompt = false;
  bool release = false;
  on_prompt = [&](const std::string&) {
    std::unique_lock lock(mutex);
    at_prompt = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };

  std::thread first([&] { EXPECT_TRUE(toggle_tun_mode(true, options_).has_value()); });
  // A failed step ends the test with the first switch let go and joined, never with it running.
  struct LetGo {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& release;
    std::thread& first;
    ~LetGo() {
      {
        std::lock_guard lock(mutex);
        release = true;
      }
      changed.notify_all();
      if (first.joinable()) first.join();
    }
  } let_go{mutex, changed, release, first};
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return at_prompt; }));
  }
  std::atomic<bool> second_done = false;
  std::thread second([&] {
    EXPECT_TRUE(toggle_tun_mode(false, options_).has_value());
    second_done = true;
  });
  // Give an unserialised second switch ample time to log its first line.
  EXPECT_FALSE(logs_.wait_for("Toggling TUN mode: false", 300ms).has_value());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  first.join();
  second.join();
  EXPECT_TRUE(second_done);
  EXPECT_LT(log_index("TUN mode toggled to: true"), log_index("Toggling TUN mode: false"));
  EXPECT_EQ(manager_.mode(), CoreMode::Sidecar);
  EXPECT_FALSE(tun_setting());
}

// The commands on the process-wide core manager, through the dispatcher.
TEST_F(TunSwitchTest, CommandsSwitchAndReportTheProcessCore) {
  TunSwitchOptions process_wide = options_;
  process_wide.manager = nullptr;
  set_tun_switch_options(process_wide);
  core_manager().set_timings(manager_.timings());
  Dispatcher dispatcher{std::make_shared<AppState>()};
  auto call = [&](std::string_view name, Json args = Json::object()) {
    return dispatcher.invoke_and_wait(name, std::move(args)).value();
  };

  EXPECT_EQ(call("get_tun_status").text, "false");
  const auto missing = call("toggle_tun_mode");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("enable"), std::string::npos);

  const auto on = call("toggle_tun_mode", {{"enable", true}});
  EXPECT_TRUE(on.ok) << on.text;
  EXPECT_EQ(on.text, "true");
  EXPECT_EQ(call("get_tun_status").text, "true");

  const auto off = call("toggle_tun_mode", {{"enable", false}});
  EXPECT_TRUE(off.ok) << off.text;
  EXPECT_EQ(off.text, "false");
  EXPECT_EQ(call("get_tun_status").text, "false");  // a sidecar again, though the service still runs
  EXPECT_EQ(core_manager().mode(), CoreMode::Sidecar);

  (void)core_manager().stop();
  set_tun_switch_options(TunSwitchOptions{});
}

// A core the helper service runs and that stops answering is started again through the service;
// one that keeps dying is stopped through the service (STOP), and TUN, the system proxy and the
// connection go off with it (the application's action for a core given up on). The core here is
// the process's first, started by the TUN switch.
TEST_F(TunSwitchTest, AServiceCoreThatKeepsDyingIsRestartedThenStoppedThroughTheService) {
  TunSwitchOptions process_wide = options_;
  process_wide.manager = nullptr;
  set_tun_switch_options(process_wide);
  core_manager().set_timings(manager_.timings());
  auto proxy = std::make_shared<platform::MemorySystemProxy>();
  set_system_proxy_facility(proxy);
  auto state = std::make_shared<AppState>();
  Dispatcher dispatcher{state};
  const CoreGivenUpFollowing given_up = follow_core_given_up(state);
  auto call = [&](std::string_view name, Json args = Json::object()) {
    return dispatcher.invoke_and_wait(name, std::move(args)).value();
  };
  struct Restore {
    ~Restore() {
      stop_status_stream_with_core();
      set_core_given_up_handler({});
      (void)core_manager().stop();
      set_system_proxy_facility(nullptr);
      set_tun_switch_options(TunSwitchOptions{});
      TunManager::instance().set_enabled(false);
    }
  } restore;

  ASSERT_TRUE(call("configure_status_events", {{"intervalMs", 50}}).ok);
  const auto on = call("toggle_tun_mode", {{"enable", true}});
  ASSERT_TRUE(on.ok) << on.text;
  ASSERT_EQ(core_manager().mode(), CoreMode::Service);
  TunManager::instance().set_enabled(true);
  state->set_connected(true);
  // The client's own proxy: on this machine at the core's mixed port.
  proxy->set_outside({true, "127.0.0.1", resolve_proxy_port(), "localhost"});

  // Two losses: each time STOP, then START again through the service, and the core answers.
  for (int loss = 1; loss <= 2; ++loss) {
    const auto pid = slot_.held_pid();
    ASSERT_TRUE(pid.has_value());
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    ASSERT_TRUE(test::wait_until(
        [&] { return logs_.count(LogLevel::Info, "Mihomo core restarted via service") == static_cast<std::size_t>(loss); },
        30s));
    EXPECT_EQ(service_core_.stops(), loss);
    EXPECT_EQ(core_manager().mode(), CoreMode::Service);
    EXPECT_NE(slot_.held_pid(), pid);
    EXPECT_TRUE(core_manager().get_api().health_check().has_value());
  }
  EXPECT_TRUE(tun_setting());
  EXPECT_TRUE(state->connected());

  // The third within the minute: left stopped, through the service.
  ::kill(static_cast<pid_t>(*slot_.held_pid()), SIGKILL);
  ASSERT_TRUE(events_.wait_for("core-stopped", 30s));
  EXPECT_EQ(service_core_.stops(), 3);
  EXPECT_FALSE(slot_.held_pid().has_value());
  EXPECT_EQ(core_manager().mode(), CoreMode::NotRunning);
  EXPECT_FALSE(proxy->current().enable);
  EXPECT_FALSE(TunManager::instance().enabled());
  EXPECT_FALSE(state->connected());
  EXPECT_FALSE(tun_setting());
  EXPECT_FALSE(runtime_has_tun());
  EXPECT_EQ(tun_events().back(), R"({"enabled":false})");
  EXPECT_EQ(call("get_tun_status").text, "false");
}

}  // namespace
}  // namespace pelio
