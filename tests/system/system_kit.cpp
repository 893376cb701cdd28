#include "system_kit.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/manager.h"
#include "kit/child_process.h"
#include "pelio/build_settings.h"
#include "system/proxy_guard.h"
#include "system/system_proxy.h"
#include "utils/runtime.h"

namespace pelio::test {

std::uint16_t free_port() { return static_cast<std::uint16_t>(free_loopback_port()); }

CoreDoubleProcess start_core(const std::string& yaml, const std::optional<std::string>& script) {
  auto core = CoreDoubleProcess::start({PELIO_CORE_DOUBLE, yaml, script});
  // Throws because the function returns a value, where a gtest ASSERT can't be used; the test
  // fails with the core's error text.
  if (!core) throw std::runtime_error(core.error());
  return std::move(*core);
}

std::vector<JournalRequest> journal_requests(const std::filesystem::path& journal_file) {
  std::vector<JournalRequest> requests;
  // A journal that doesn't exist yields no lines and so an empty list, which reads as "nothing was
  // requested".
  std::ifstream in(journal_file);
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped because parsing one would throw.
    if (line.empty()) continue;
    const auto entry = nlohmann::json::parse(line);
    if (entry.value("kind", "") != "request") continue;
    requests.push_back({entry["method"], entry["target"], entry["body"]});
  }
  return requests;
}

std::vector<JournalRequest> journal_requests(const CoreDoubleProcess& core) {
  return journal_requests(core.folder() / "core-double-journal.jsonl");
}

std::vector<std::string> request_bodies(const CoreDoubleProcess& core, const std::string& method,
                                        const std::optional<std::string>& target) {
  std::vector<std::string> bodies;
  for (const auto& request : journal_requests(core)) {
    // Without a target every path matches; with one it must be equal, not just a prefix.
    if (request.method == method && (!target || request.target == *target)) bodies.push_back(request.body);
  }
  return bodies;
}

void SystemTest::SetUp() {
  set_system_proxy_facility(proxy_);
  set_system_loop_timer(timer_);
  set_adapter_source(adapters_);
  use_no_core();
}

void SystemTest::TearDown() {
  stop_proxy_guard();
  ASSERT_TRUE(Runtime::instance().wait_idle(std::chrono::seconds(30)));
  set_system_proxy_facility(nullptr);
  set_system_loop_timer(nullptr);
  set_adapter_source(nullptr);
}

void SystemTest::use_core(CoreDoubleProcess& core) {
  core_manager().set_api(core.base_url(), std::nullopt);
  // The client talks to its own core alone: the test's stand-in counts as that.
  const int mixed = core.mixed_port();
  core_manager().set_stand_in_core(static_cast<std::uint32_t>(core.process().pid()),
                                   mixed != 0 ? std::optional(static_cast<std::uint16_t>(mixed)) : std::nullopt);
}

void SystemTest::use_no_core() {
  core_manager().set_stand_in_core(std::nullopt);
  // A freshly found free port makes requests fail instead of reaching a core that happens to run
  // on this machine.
  core_manager().set_api("http://127.0.0.1:" + std::to_string(free_port()), std::nullopt);
}

std::filesystem::path SystemTest::data_dir() const {
  return home_.data_home() / std::string(build_settings::app_identifier);
}

void SystemTest::write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps newlines as given, so tests can compare files byte for byte.
  std::ofstream(path, std::ios::binary) << text;
}

// A file that can't be opened gives an empty string, not an error.
std::string SystemTest::read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

CommandAnswer SystemTest::call(std::string_view name, nlohmann::ordered_json args) {
  auto answer = dispatcher_.invoke_and_wait(name, std::move(args));
  EXPECT_TRUE(answer.has_value()) << name << " is not a command";
  // An unknown command is reported above; the default answer lets the test carry on.
  return answer.value_or(CommandAnswer{});
}

nlohmann::ordered_json SystemTest::ok(std::string_view name, nlohmann::ordered_json args) {
  CommandAnswer answer = call(name, std::move(args));
  EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
  // A failed command gives null, which equals the answer of a command without a result, so the
  // EXPECT above is what tells them apart.
  return answer.ok ? nlohmann::ordered_json::parse(answer.text) : nlohmann::ordered_json();
}

nlohmann::ordered_json SystemTest::app_error(std::string_view name, nlohmann::ordered_json args) {
  CommandAnswer answer = call(name, std::move(args));
  EXPECT_FALSE(answer.ok) << name;
  // The last argument turns off exceptions: plain text becomes a discarded value, which fails the
  // object check and shows the answer.
  auto record = nlohmann::ordered_json::parse(answer.text, nullptr, false);
  EXPECT_TRUE(record.is_object() && record.contains("code")) << answer.text;
  return record;
}

}  // namespace pelio::test
