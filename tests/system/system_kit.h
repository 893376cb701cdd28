#pragma once
// Helpers of the system tests: a timer moved by hand, scripted network adapters, the stand-in
// core, and a fixture that installs them in place of the real ones.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/core_double_process.h"
#include "kit/event_recorder.h"
#include "kit/log_capture.h"
#include "kit/scripted_adapters.h"
#include "kit/temp_data_home.h"
#include "lib/dispatcher.h"
#include "platform/system_proxy.h"
#include "state/app_state.h"
#include "system/adapter_source.h"
#include "kit/manual_loop_timer.h"
#include "system/loop_timer.h"

namespace pelio::test {

// A loopback port that is free right now (nothing listens on it).
std::uint16_t free_port();

// The stand-in core with `yaml`; `script` also turns its journal on.
CoreDoubleProcess start_core(const std::string& yaml, const std::optional<std::string>& script = "{}");

struct JournalRequest {
  std::string method;
  std::string target;
  std::string body;
};
// The requests in a journal of the stand-in, in order.
std::vector<JournalRequest> journal_requests(const std::filesystem::path& journal_file);
std::vector<JournalRequest> journal_requests(const CoreDoubleProcess& core);
// The bodies of the requests with this method (and target, when given), in order.
std::vector<std::string> request_bodies(const CoreDoubleProcess& core, const std::string& method,
                                        const std::optional<std::string>& target = std::nullopt);

// Installs the scripted pieces: a system proxy in memory, the manual timer, scripted adapters, a
// temporary data folder, an application handle recording events and a log capture; points the
// core manager's controller client at a port where nothing answers.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Points the core manager's controller client at `core`.
  void use_core(CoreDoubleProcess& core);
  void use_no_core();

  std::filesystem::path data_dir() const;
  static void write_file(const std::filesystem::path& path, const std::string& text);
  static std::string read_file(const std::filesystem::path& path);

  // A command through the dispatcher: its answer's JSON text, or the rejection text.
  CommandAnswer call(std::string_view name, nlohmann::ordered_json args = nlohmann::ordered_json::object());
  // A command that must succeed: its result.
  nlohmann::ordered_json ok(std::string_view name, nlohmann::ordered_json args = nlohmann::ordered_json::object());
  // A command that must be rejected with an AppError record.
  nlohmann::ordered_json app_error(std::string_view name, nlohmann::ordered_json args = nlohmann::ordered_json::object());

  std::shared_ptr<platform::MemorySystemProxy> proxy_ = std::make_shared<platform::MemorySystemProxy>();
  std::shared_ptr<ManualLoopTimer> timer_ = std::make_shared<ManualLoopTimer>();
  std::shared_ptr<ScriptedAdapters> adapters_ = std::make_shared<ScriptedAdapters>();
  TempDataHome home_;
  ScopedEnv lang_{"LANG", "en_US.UTF-8"};
  EventRecorder events_;
  LogCapture log_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  Dispatcher dispatcher_{state_};
};

}  // namespace pelio::test
