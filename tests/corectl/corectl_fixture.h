#pragma once
// The world of a core-control test: a temporary data home, the global application handle (with
// every emitted event recorded), the log, and a temporary program folder holding the stand-in
// core under the core's executable name, where the executable search looks first.

#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/manager.h"
#include "events/status_emitter.h"
#include "kit/child_process.h"
#include "kit/event_recorder.h"
#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "pelio/build_settings.h"

namespace pelio::test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// True while a process with this id exists in any state but a zombie's.
inline bool process_lives(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// True when the process is gone completely: not running, not a zombie waiting to be reaped.
inline bool process_gone(std::uint32_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// A configuration for the stand-in with a controller on a free loopback port.
struct CoreConfigText {
  int controller_port = free_loopback_port();
  int mixed_port = free_loopback_port();
  std::optional<std::string> secret = "test-secret-0123";
  std::string extra;  // more top-level YAML (proxies, groups, rules)

  std::string text() const {
    std::string yaml = "external-controller: 127.0.0.1:" + std::to_string(controller_port) + "\n";
    if (secret) yaml += "secret: " + *secret + "\n";
    yaml += "mixed-port: " + std::to_string(mixed_port) + "\nmode: rule\nlog-level: info\n";
    yaml += extra.empty() ? "rules:\n  - MATCH,DIRECT\n" : extra;
    return yaml;
  }
};

class CoreTest : public ::testing::Test {
 protected:
  // The working folder is an empty one and no development source folder is named, so the search
  // finds no core of a development checkout by accident.
  CoreTest() : previous_cwd_(std::filesystem::current_path()) {
    std::filesystem::current_path(cwd_.path());
    std::filesystem::copy_file(PELIO_CORE_DOUBLE, core_path(), std::filesystem::copy_options::overwrite_existing);
    set_program_folder_override(program_.path());
  }
  ~CoreTest() override {
    // The status stream a start on request runs ends with the test, before its core.
    stop_status_stream_with_core();
    (void)core_manager().stop();
    core_manager().set_stand_in_core(std::nullopt);  // one a test counted as the client's own
    set_program_folder_override(std::nullopt);
    std::filesystem::current_path(previous_cwd_);
  }

  // Waits that keep each test short: the readiness wait still fails in seconds, not minutes.
  static CoreTimings short_timings(std::chrono::milliseconds ready = std::chrono::seconds(10)) {
    CoreTimings timings;
    timings.ready_timeout = ready;
    timings.first_pause = std::chrono::milliseconds(20);
    timings.longest_pause = std::chrono::milliseconds(200);
    timings.restart_pause = std::chrono::milliseconds(10);
    timings.api_ready_pause = std::chrono::milliseconds(20);
    return timings;
  }

  std::filesystem::path core_path() const { return program_.path() / "mihomo"; }
  std::filesystem::path data_dir() const { return home_.data_home() / std::string(build_settings::app_identifier); }

  // Writes a configuration (and, when given, the stand-in's script beside it).
  std::filesystem::path write_config(const std::filesystem::path& path, const CoreConfigText& config,
                                     const std::optional<std::string>& script = std::nullopt) const {
    write_file(path, config.text());
    if (script) write_file(path.parent_path() / "core-double.json", *script);
    return path;
  }

  // The journal lines of the stand-in whose configuration lies in `folder`.
  static std::vector<nlohmann::json> journal(const std::filesystem::path& folder) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(read_file(folder / "core-double-journal.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
  }

  // Every process id the manager logged as spawned.
  std::vector<std::uint32_t> spawned_pids() const {
    std::vector<std::uint32_t> pids;
    constexpr std::string_view prefix = "Mihomo sidecar spawned with PID: ";
    for (const auto& event : logs_.events()) {
      if (event.message.starts_with(prefix)) pids.push_back(static_cast<std::uint32_t>(std::stoul(event.message.substr(prefix.size()))));
    }
    return pids;
  }

  std::filesystem::path previous_cwd_;
  TempDir cwd_;
  ScopedEnv source_dir_{"PELIO_SOURCE_DIR", std::nullopt};
  TempDataHome home_;
  EventRecorder events_;
  LogCapture logs_;
  TempDir program_;
};

}  // namespace pelio::test
