/*
 * Tests seed logs with write_log, then either call the archive functions with clock_ or run a
 * command through call(), and inspect the outcome with read_zip, entry_names and find_entry. The
 * gatherers behind diagnostic_sources() are shared by the whole process, so the fixture puts the
 * defaults back before and after a test.
 */
#pragma once
// A diagnostics test's world: the settings test's data home, a fake clock, a private work folder
// (TMPDIR) for the archives, the dispatcher, and a reader of archives through Python's zipfile.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings_fixture.h"
#include "diagnostics/diagnostics.h"
#include "kit/fake_clock.h"
#include "lib/dispatcher.h"
#include "state/app_state.h"

namespace pelio::test {

struct ZipEntry {
  std::string name;
  int method = 0;
  std::vector<int> date;
  bool dir = false;
  int flags = 0;
  std::string data;
};

// Turns two hex digits into one byte, so "746f" gives "to". Empty input gives empty output, and an
// odd last digit is dropped.
inline std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The entries as Python's zipfile reads them; fails the test when Python cannot read the file.
inline std::vector<ZipEntry> read_zip(const std::filesystem::path& path) {
  const std::string command = "python3 " + std::string(PELIO_SOURCE_DIR) + "/tests/diagnostics/read_zip.py '" + path.string() + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  std::vector<ZipEntry> entries;
  // The output is then an error message, not JSON, and parsing it would throw.
  if (status != 0) return entries;
  const auto json = nlohmann::json::parse(output);
  EXPECT_TRUE(json["bad"].is_null()) << output;
  for (const auto& e : json["entries"]) {
    // The data comes as hex because a JSON string cannot carry arbitrary bytes.
    entries.push_back({e["name"], e["method"], e["date"].get<std::vector<int>>(), e["dir"], e["flags"], unhex(e["data"])});
  }
  return entries;
}

inline std::vector<std::string> entry_names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Returns the first match, or null. The pointer leads into the caller's vector, so it must not
// outlive that vector or a change to it.
inline const ZipEntry* find_entry(const std::vector<ZipEntry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

class DiagnosticsTest : public SettingsTest {
 protected:
  DiagnosticsTest() { diagnostic_sources() = default_diagnostic_sources(); }
  ~DiagnosticsTest() override { diagnostic_sources() = default_diagnostic_sources(); }

  std::filesystem::path log_dir() const { return data_dir() / "logs"; }

  // A log file with the given text and modification time.
  std::filesystem::path write_log(const std::string& name, const std::string& text,
                                  std::chrono::system_clock::time_point modified) {
    const auto path = log_dir() / name;
    write_file(path, text);
    // Has to follow the write, which would set the time to the present again.
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(modified));
    return path;
  }

  // Fails the test only when no answer comes at all; a refused command is returned with ok false
  // for the caller to check.
  CommandAnswer call(std::string_view name, Json args = Json::object()) {
    auto answer = dispatcher_.invoke_and_wait(name, std::move(args));
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{});
  }

  TempDir temp_;
  // Declared after temp_ because it reads its path, and destroyed before it.
  ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
  FakeClock clock_;
  Dispatcher dispatcher_{std::make_shared<AppState>()};
};

}  // namespace pelio::test
