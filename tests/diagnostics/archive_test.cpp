/*
 * Builds real diagnostic archives, directly and through the two export commands, and reads them
 * back. A test first places logs and settings under the data home, then builds with the fake
 * clock, which fixes the stamp in the file name, the export time and the log cutoff. The archive
 * at the returned path is unpacked with read_zip, so names, order and content are checked as
 * another ZIP reader sees them. Some tests look at the work folder itself: its mode, the choice of
 * a free name and links already in place.
 */
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "config/settings/settings_json.h"
#include "config/settings/settings_manager.h"
#include "diagnostics_fixture.h"
#include "utils/json_text.h"
#include "utils/logger.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DiagnosticsTest;
using test::find_entry;
using test::read_zip;

constexpr auto day = 86'400s;

class Archive : public DiagnosticsTest {
 protected:
  // Builds with the fake clock and expects success. On failure the test is marked failed with the
  // error text and gets an empty result, so a test that expects a refusal calls
  // build_diagnostic_archive itself.
  DiagnosticExportResult build(const DiagnosticExportOptions& options = {}) {
    auto result = build_diagnostic_archive(options, clock_);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result.value_or(DiagnosticExportResult{});
  }
};

TEST_F(Archive, DefaultOptionsHoldLogsConfigAndSummary) {
  const auto now = clock_.now();
  // Logs are picked by the exact ending .log and by age, not by prefix: Other's file goes in,
  // while .LOG and .log.1 stay out although they are new. The default window is 7 days, so 2 days
  // old is kept and 30 days old is not.
  write_log("Pelio.2025-01-31.log", "today\n", now - 1h);
  write_log("Other.2025-01-30.log", "other product\n", now - 2 * day);
  write_log("Pelio.2025-01-01.log", "too old\n", now - 30 * day);
  write_log("Pelio.2025-01-31.LOG", "upper case\n", now);
  write_log("Pelio.2025-01-31.log.1", "rotated\n", now);
  UserSettings settings = default_user_settings();
  settings.proxy.allow_lan = true;
  ASSERT_TRUE(SettingsManager(data_dir()).write_settings_yaml(settings));

  const auto result = build();
  const std::string stamp = "20250131_081542";
  EXPECT_EQ(result.file_path, diagnostic_work_folder() / ("Pelio-diagnostic-" + stamp + ".zip"));
  EXPECT_EQ(result.file_size, fs::file_size(result.file_path));
  EXPECT_FALSE(result.encrypted);
  // Two logs, one settings file and two summary files make 5.
  EXPECT_EQ(result.file_count, 5u);
  // The same instant as the stamp: 08:15:42 UTC is 29742 seconds after midnight, and 1738281600 +
  // 29742 gives this value.
  EXPECT_EQ(result.timestamp, 1738311342);

  const auto entries = read_zip(result.file_path);
  std::set<std::string> names;
  for (const auto& e : entries) {
    names.insert(e.name);
    EXPECT_EQ(e.method, 8) << e.name;  // Deflate
    EXPECT_EQ(e.flags & 0x6, 0) << e.name;  // normal compression (levels 2..8)
    // The earliest date ZIP can store, the same for every entry, so a log's modification time does
    // not show here.
    EXPECT_EQ(e.date, (std::vector<int>{1980, 1, 1, 0, 0, 0})) << e.name;
    EXPECT_FALSE(e.dir) << e.name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"logs/Pelio.2025-01-31.log", "logs/Other.2025-01-30.log", "config/settings.json",
                                          "diagnostic.json", "metadata.json"}));
  EXPECT_EQ(entries.size(), 5u);
  // Log files first, then the configuration, then the summary.
  EXPECT_EQ(entries[2].name, "config/settings.json");
  EXPECT_EQ(entries[3].name, "diagnostic.json");
  EXPECT_EQ(entries[4].name, "metadata.json");

  EXPECT_EQ(find_entry(entries, "logs/Pelio.2025-01-31.log")->data, "today\n");
  EXPECT_EQ(nlohmann::json::parse(find_entry(entries, "config/settings.json")->data),
            nlohmann::json::parse(json_to_text(to_json(settings))));
  EXPECT_EQ(find_entry(entries, "metadata.json")->data,
            R"({"appVersion":"1.2.0","encrypted":false,"exportTime":"2025-01-31T08:15:42+00:00","logDays":7})");
  const std::string diagnostic = find_entry(entries, "diagnostic.json")->data;
  EXPECT_TRUE(diagnostic.starts_with("{\n  \"system\": {\n    \"os\": ")) << diagnostic;
  EXPECT_NE(diagnostic.find("\n  \"coreVersion\": null,\n  \"uptime\": null\n}"), std::string::npos) << diagnostic;
}

TEST_F(Archive, SummaryNeverAsksTheCore) {
  // This gatherer would answer with a version and an uptime; the nulls below show that the archive
  // leaves it out, unlike get_diagnostic_info.
  diagnostic_sources().core_status = [] { return CoreSummary{"v1.19.0", 42}; };
  const auto entries = read_zip(build().file_path);
  const auto info = nlohmann::json::parse(find_entry(entries, "diagnostic.json")->data);
  EXPECT_TRUE(info["coreVersion"].is_null());
  EXPECT_TRUE(info["uptime"].is_null());
}

TEST_F(Archive, LogCutoffIsInclusive) {
  const auto now = clock_.now();
  // With log_days 3 the cutoff is now minus 3 days: a file exactly that old is kept, and one
  // second more drops it.
  write_log("at.log", "at\n", now - 3 * day);
  write_log("before.log", "before\n", now - 3 * day - 1s);
  DiagnosticExportOptions options;
  options.log_days = 3;
  options.include_config = options.include_system_info = false;
  EXPECT_EQ(test::entry_names(read_zip(build(options).file_path)), (std::vector<std::string>{"logs/at.log"}));

  // The cutoff becomes now itself, and both files are older, so neither goes in.
  options.log_days = 0;
  EXPECT_TRUE(read_zip(build(options).file_path).empty());
  options.log_days = std::numeric_limits<std::uint32_t>::max();  // beyond the clock's range: everything
  EXPECT_EQ(read_zip(build(options).file_path).size(), 2u);
}

TEST_F(Archive, NothingIncludedIsAnEmptyValidZip) {
  write_log("Pelio.2025-01-31.log", "today\n", clock_.now());
  DiagnosticExportOptions options;
  options.include_logs = options.include_config = options.include_system_info = false;
  const auto result = build(options);
  EXPECT_EQ(result.file_count, 0u);
  // An archive without entries is just ZIP's end of central directory record, which is 22 bytes
  // long.
  EXPECT_EQ(result.file_size, 22u);
  EXPECT_TRUE(read_zip(result.file_path).empty());
}

TEST_F(Archive, WithoutSystemInfoNoSummaryEntries) {
  DiagnosticExportOptions options;
  // This one switch drops both diagnostic.json and metadata.json. Logs stay switched on, but none
  // were written, which is not an error.
  options.include_system_info = false;
  ASSERT_TRUE(SettingsManager(data_dir()).write_settings_yaml(default_user_settings()));
  EXPECT_EQ(test::entry_names(read_zip(build(options).file_path)), (std::vector<std::string>{"config/settings.json"}));
}

TEST_F(Archive, WorkFolderIsPrivateAndExportsInOneSecondAreKept) {
  // The fake clock stands still between builds, so they share one stamp and only the suffixes -2,
  // -3 and -4 tell the later ones apart.
  const auto first = build();
  const auto second = build();
  EXPECT_NE(first.file_path, second.file_path);
  EXPECT_TRUE(fs::exists(first.file_path));
  EXPECT_EQ(second.file_path.filename(), "Pelio-diagnostic-20250131_081542-2.zip");
  DiagnosticExportOptions options;
  options.password = "pw";
  EXPECT_EQ(build(options).file_path.filename(), "Pelio-diagnostic-20250131_081542-3.zip.enc");
  // A later plain export does not take the name whose encrypted form exists.
  EXPECT_EQ(build().file_path.filename(), "Pelio-diagnostic-20250131_081542-4.zip");

  struct stat st{};
  // lstat does not follow a link, so this proves that the work folder itself is a directory.
  ASSERT_EQ(::lstat(diagnostic_work_folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(diagnostic_work_folder().filename(), "Pelio-diagnostic-" + std::to_string(::geteuid()));
}

TEST_F(Archive, PlantedLinkIsNotWrittenThrough) {
  const fs::path victim = temp_.path() / "victim";
  write_file(victim, "keep");
  fs::create_directories(diagnostic_work_folder());
  // The link sits on the first name the export would try. That name counts as taken, so the
  // archive goes to -2 and the link's target keeps its content.
  fs::create_symlink(victim, diagnostic_work_folder() / "Pelio-diagnostic-20250131_081542.zip");
  const auto result = build();
  EXPECT_EQ(result.file_path.filename(), "Pelio-diagnostic-20250131_081542-2.zip");
  EXPECT_EQ(read_file(victim), "keep");
}

TEST_F(Archive, WorkFolderThatIsALinkIsRefused) {
  fs::create_directories(temp_.path() / "elsewhere");
  fs::create_directory_symlink(temp_.path() / "elsewhere", diagnostic_work_folder());
  // Not build(), which would fail the test on the refusal expected here.
  auto result = build_diagnostic_archive({}, clock_);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("Failed to create temp directory: "), std::string::npos) << result.error();
  EXPECT_TRUE(fs::is_empty(temp_.path() / "elsewhere"));
}

// A sink that appends to one file, for writing a log file the way the logger scrambles it.
class AppendSink final : public LogSink {
 public:
  explicit AppendSink(fs::path path) : path_(std::move(path)) {}
  TextResult<void> write_all(std::string_view bytes) override {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the test reads it. It creates the file but no folder, so the log folder has to exist
    // first.
    std::ofstream(path_, std::ios::binary | std::ios::app) << bytes;
    return {};
  }

 private:
  fs::path path_;
};

TEST_F(Archive, LogsAndSettingsCarryNoSecretInTheClear) {
  fs::create_directories(log_dir());
  const fs::path log = log_dir() / "Pelio.2025-01-31.log";
  LogFileWriter writer(std::make_shared<AppendSink>(log));
  ASSERT_TRUE(writer.write_all(R"({"message":"signed in","fields":{"token":"tok-hunter2-secret"}})" "\n"));
  fs::last_write_time(log, std::chrono::file_clock::from_sys(clock_.now()));
  ASSERT_TRUE(SettingsManager(data_dir()).write_settings_yaml(default_user_settings()));

  const auto entries = read_zip(build().file_path);
  const auto* entry = find_entry(entries, "logs/Pelio.2025-01-31.log");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->data, read_file(log));  // byte for byte as stored
  for (const auto& e : entries) EXPECT_EQ(e.data.find("hunter2"), std::string::npos) << e.name;
  auto decoded = decode_log_line(entry->data);  // support reads it back with the build's key
  ASSERT_TRUE(decoded.has_value());
  EXPECT_NE(decoded->find("tok-hunter2-secret"), std::string::npos);
}

TEST_F(Archive, ExportCommands) {
  auto answer = call("export_diagnostic_logs");
  ASSERT_TRUE(answer.ok) << answer.text;
  const std::string path = Json::parse(answer.text).get<std::string>();
  EXPECT_TRUE(path.ends_with(".zip"));
  EXPECT_TRUE(fs::exists(path));

  // A null password means none, and an unknown key is ignored.
  answer = call("export_diagnostic_archive", {{"options", {{"includeLogs", false}, {"password", nullptr}, {"other", 1}}}});
  ASSERT_TRUE(answer.ok) << answer.text;
  const Json result = Json::parse(answer.text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  // This is not alphabetical order, so the check also holds the fields to the order they were
  // written in.
  EXPECT_EQ(keys, (std::vector<std::string>{"filePath", "fileSize", "encrypted", "fileCount", "timestamp"}));
  EXPECT_EQ(result["encrypted"], false);

  // Wrong types, and numbers that do not fit log_days: 4294967296 is one more than the largest
  // 32-bit unsigned value.
  for (const Json& bad : {Json{{"includeLogs", "yes"}}, Json{{"logDays", -1}}, Json{{"logDays", 1.5}},
                          Json{{"logDays", 4294967296ULL}}, Json{{"password", 5}}}) {
    answer = call("export_diagnostic_archive", {{"options", bad}});
    EXPECT_FALSE(answer.ok) << bad.dump();
    EXPECT_NE(answer.text.find("invalid args `options`"), std::string::npos) << answer.text;
  }
  // Fields inside options may be left out, but options itself may not.
  answer = call("export_diagnostic_archive", Json::object());
  EXPECT_FALSE(answer.ok);
}

}  // namespace
}  // namespace pelio
