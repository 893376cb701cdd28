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

#include "kit/core_double_process.h"
#include "kit/event_recorder.h"
#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "platform/system_proxy.h"
#include "system/adapter_source.h"
#include "system/loop_timer.h"

namespace pelio::test {

// Time that moves only when the test moves it. Every callback that falls due runs in order on
// the test's thread, and the work it hands to the runtime is finished before time moves on.
class ManualLoopTimer final : public LoopTimer {
 public:
  void schedule(std::chrono::milliseconds delay, std::function<void()> callback) override;
  void advance(std::chrono::milliseconds by);
  std::chrono::milliseconds now() const;

 private:
  struct Entry {
    std::chrono::milliseconds due;
    std::uint64_t order;
    std::function<void()> callback;
  };
  mutable std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::uint64_t next_order_ = 0;
  std::vector<Entry> entries_;
};

// Adapters as the test sets them.
class ScriptedAdapters final : public AdapterSource {
 public:
  std::expected<std::vector<platform::NetworkAdapter>, std::string> adapters() override;
  std::expected<platform::UnicastAddress, std::string> default_route_address() override;

  void set(std::vector<platform::NetworkAdapter> adapters);
  void fail(std::string error);  // the list cannot be had
  void set_default_route(std::expected<platform::UnicastAddress, std::string> address);

 private:
  std::mutex mutex_;
  std::expected<std::vector<platform::NetworkAdapter>, std::string> adapters_ = std::vector<platform::NetworkAdapter>{};
  std::expected<platform::UnicastAddress, std::string> route_ = std::unexpected(std::string("no default route"));
};

platform::UnicastAddress ipv4(const std::string& text);
platform::UnicastAddress ipv6(const std::string& text);
platform::NetworkAdapter adapter(std::string name, std::vector<platform::UnicastAddress> addresses);

// A loopback port on which nothing listens (bound and released again).
std::uint16_t closed_port();
// A loopback port that is free right now.
std::uint16_t free_port();

// The stand-in core with `yaml`; `script` also turns its journal on.
CoreDoubleProcess start_core(const std::string& yaml, const std::optional<std::string>& script = "{}");

// Requests of the stand-in's journal (method and target), in order.
std::vector<std::string> journal_requests(const CoreDoubleProcess& core);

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

  std::shared_ptr<platform::MemorySystemProxy> proxy_ = std::make_shared<platform::MemorySystemProxy>();
  std::shared_ptr<ManualLoopTimer> timer_ = std::make_shared<ManualLoopTimer>();
  std::shared_ptr<ScriptedAdapters> adapters_ = std::make_shared<ScriptedAdapters>();
  TempDataHome home_;
  EventRecorder events_;
  LogCapture log_;
};

}  // namespace pelio::test
