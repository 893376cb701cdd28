#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings/settings_manager.h"
#include "config/settings/settings_yaml.h"
#include "kit/log_capture.h"
#include "utils/private_file.h"
#include "settings_fixture.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

class SettingsStore : public test::SettingsTest {
 protected:
  SettingsManager manager() {
    auto created = get_settings_manager();
    EXPECT_TRUE(created.has_value());
    return std::move(*created);
  }

  static std::string yaml_of(const UserSettings& settings) { return write_user_settings_yaml(settings).value(); }

  // Files whose names start with "settings.yaml.corrupt-".
  std::vector<fs::path> corrupt_files() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      if (entry.path().filename().string().starts_with("settings.yaml.corrupt-")) found.push_back(entry.path());
    }
    return found;
  }

  UserSettings dark() const {
    UserSettings settings;
    settings.general.theme_mode = "dark";
    return settings;
  }
};

TEST_F(SettingsStore, FirstStartWritesDefaults) {
  LogCapture logs;
  auto loaded = manager().load_settings();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, default_user_settings());
  EXPECT_EQ(read_file(settings_file()), yaml_of(default_user_settings()));
  EXPECT_FALSE(fs::exists(backup_file()));
  EXPECT_EQ(logs.count(LogLevel::Warn, ""), 0u);
  EXPECT_TRUE(logs.with_message("Failed to load settings from main file: ").empty());
}

TEST_F(SettingsStore, GoodFilesAreNotRewrittenByALoad) {
  for (const std::string text : {"", "# only comments\n", "general:\n  theme_mode: dark\n"}) {
    write_file(settings_file(), text);
    LogCapture logs;
    auto loaded = manager().load_settings();
    ASSERT_TRUE(loaded.has_value());
    UserSettings expected;
    if (text.find("dark") != std::string::npos) expected.general.theme_mode = "dark";
    EXPECT_EQ(*loaded, expected);
    EXPECT_EQ(read_file(settings_file()), text);
    EXPECT_FALSE(logs.contains("Failed to load settings"));
  }
}

struct FallbackCase {
  std::string name;
  std::string main;                   // content of settings.yaml (always present and bad here)
  std::optional<std::string> backup;  // content of settings.yaml.bak, if any
  bool backup_good;
  std::string main_error;  // part of the WARN line about the main file
};

// Main -> backup -> defaults. A main file that leaves nothing to fall back on is kept aside.
TEST_F(SettingsStore, FallbackFromMainToBackupToDefaults) {
  const std::string good_backup = yaml_of(dark());
  const std::vector<FallbackCase> cases = {
      {"invalid value, no backup", "general:\n  language: fr-FR\n", std::nullopt, false, "general.language: 无效的语言: fr-FR"},
      {"broken YAML, good backup", "general: [unclosed\n", good_backup, true, "at line"},
      {"two documents, bad backup", "ui: {}\n---\nui: {}\n", "proxy:\n  mixed_port: 70000\n", false, "more than one document"},
      {"section as list, good backup", "general:\n- a\n", good_backup, true, "expected struct GeneralSettings"},
      {"not UTF-8, no backup", "general:\n  theme_mode: \xff\xfe\n", std::nullopt, false, "stream did not contain valid UTF-8"},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    write_file(settings_file(), c.main);
    if (c.backup) write_file(backup_file(), *c.backup);

    LogCapture logs;
    auto loaded = manager().load_settings();
    ASSERT_TRUE(loaded.has_value());

    auto warned = logs.wait_for("Failed to load settings from main file: ", std::chrono::milliseconds(0));
    ASSERT_TRUE(warned.has_value());
    EXPECT_EQ(warned->level, LogLevel::Warn);
    EXPECT_NE(warned->message.find(c.main_error), std::string::npos) << warned->message;

    if (c.backup_good) {
      EXPECT_EQ(*loaded, dark());
      EXPECT_EQ(logs.count(LogLevel::Info, "Loaded settings from backup file"), 1u);
      EXPECT_EQ(read_file(settings_file()), yaml_of(dark()));  // repaired from the backup
      EXPECT_TRUE(corrupt_files().empty());
    } else {
      EXPECT_EQ(*loaded, default_user_settings());
      EXPECT_EQ(read_file(settings_file()), yaml_of(default_user_settings()));
      EXPECT_EQ(logs.contains("Failed to load settings from backup: "), c.backup.has_value());
      // The bad file is kept, byte for byte, and the move is logged.
      const auto kept = corrupt_files();
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(read_file(kept[0]), c.main);
      EXPECT_TRUE(logs.contains("Unusable settings file moved to " + kept[0].string()));
    }
    if (c.backup) {
      EXPECT_EQ(read_file(backup_file()), *c.backup);  // a load never writes the backup
    }
  }
}

// A file that goes bad at every start sets a copy aside each time; only the newest few stay.
// Older copies (by the time in their name, then the number after it, "-10" after "-9") go
// first; names that only look alike are not the load's to remove.
TEST_F(SettingsStore, OnlyTheNewestCorruptCopiesAreKept) {
  fs::create_directories(data_dir());
  const std::vector<std::string> old_names = {"settings.yaml.corrupt-20200101T000000Z", "settings.yaml.corrupt-20200101T000000Z-9",
                                              "settings.yaml.corrupt-20200101T000000Z-10"};
  for (const auto& name : old_names) write_file(data_dir() / name, "old\n");
  const std::vector<std::string> strangers = {"settings.yaml.corrupt-notes", "settings.yaml.corrupt-20200101T000000Z-x",
                                              "other.yaml.corrupt-20200101T000000Z"};
  for (const auto& name : strangers) write_file(data_dir() / name, "keep me\n");

  const std::size_t loads = kept_corrupt_copies + 2;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < loads; ++i) {
    contents.push_back("general:\n  language: bad-" + std::to_string(i) + "\n");
    write_file(settings_file(), contents.back());
    ASSERT_TRUE(manager().load_settings().has_value());
  }

  std::vector<std::string> kept;
  for (const auto& file : corrupt_files()) {
    if (std::find(strangers.begin(), strangers.end(), file.filename().string()) == strangers.end()) kept.push_back(read_file(file));
  }
  std::sort(kept.begin(), kept.end());
  // The newest copies are the loads' last ones, all newer than the copies from 2020.
  const std::vector<std::string> newest(contents.end() - static_cast<std::ptrdiff_t>(kept_corrupt_copies), contents.end());
  EXPECT_EQ(kept, newest);
  for (const auto& name : strangers) EXPECT_EQ(read_file(data_dir() / name), "keep me\n") << name;

  // With fewer newer copies than the bound, the older copies go newest-first by their number.
  for (const auto& file : corrupt_files()) fs::remove(file);
  for (const auto& name : old_names) write_file(data_dir() / name, name);
  write_file(data_dir() / "settings.yaml.corrupt-20190101T000000Z", "oldest");
  EXPECT_EQ(keep_newest_corrupt_copies(settings_file(), 2), 2u);
  std::vector<std::string> left;
  for (const auto& file : corrupt_files()) left.push_back(file.filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"settings.yaml.corrupt-20200101T000000Z-10", "settings.yaml.corrupt-20200101T000000Z-9"}));
}

TEST_F(SettingsStore, MissingMainIgnoresBackup) {
  write_file(backup_file(), yaml_of(dark()));
  auto loaded = manager().load_settings();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, default_user_settings());
  EXPECT_EQ(read_file(backup_file()), yaml_of(dark()));
}

TEST_F(SettingsStore, SaveKeepsThePreviousFileAsBackup) {
  SettingsManager store = manager();
  ASSERT_TRUE(store.save_settings_to_disk(dark()).has_value());
  EXPECT_FALSE(fs::exists(backup_file()));  // nothing to back up on the first save
  UserSettings second = dark();
  second.ui.mode = "professional";
  LogCapture logs;
  ASSERT_TRUE(store.save_settings_to_disk(second).has_value());
  EXPECT_EQ(read_file(settings_file()), yaml_of(second));
  EXPECT_EQ(read_file(backup_file()), yaml_of(dark()));
  EXPECT_EQ(store.settings(), second);
  EXPECT_EQ(logs.count(LogLevel::Info, "Settings saved successfully"), 1u);
  // A foreign file mode does not survive, nor does a leftover temporary file appear; both files
  // are the account's alone.
  EXPECT_EQ(fs::status(settings_file()).permissions() & fs::perms::all, private_file_mode);
  EXPECT_EQ(fs::status(backup_file()).permissions() & fs::perms::all, private_file_mode);
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST_F(SettingsStore, InvalidRecordTouchesNothing) {
  SettingsManager store = manager();
  ASSERT_TRUE(store.save_settings_to_disk(dark()).has_value());
  ASSERT_TRUE(store.save_settings_to_disk(dark()).has_value());
  const std::string main_before = read_file(settings_file());
  const std::string backup_before = read_file(backup_file());
  UserSettings bad = dark();
  bad.proxy.mixed_port = bad.proxy.controller_port;
  auto saved = store.save_settings_to_disk(bad);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code(), "E5002");
  EXPECT_EQ(saved.error().first(), "proxy");
  EXPECT_EQ(read_file(settings_file()), main_before);
  EXPECT_EQ(read_file(backup_file()), backup_before);
  EXPECT_EQ(store.settings(), dark());
}

TEST_F(SettingsStore, WriteFailures) {
  // The file's place is taken by a folder with something in it: the write cannot replace it.
  fs::create_directories(settings_file() / "occupied");
  auto saved = manager().save_settings_to_disk(dark());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code(), "E3003");
  EXPECT_TRUE(saved.error().message_text().starts_with("Failed to write settings file: ")) << saved.error().message_text();

  // The configuration folder cannot be created: loading has nothing to fall back on.
  fs::remove_all(data_dir());
  fs::create_directories(data_dir().parent_path());
  write_file(data_dir(), "a file where the folder belongs");
  auto loaded = manager().load_settings();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code(), "E3003");
  EXPECT_TRUE(loaded.error().message_text().starts_with("Failed to create config directory: "));
  auto read = read_settings();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().message_text().starts_with("Failed to create config directory: "));
}

TEST_F(SettingsStore, NoFoldersWithoutTheApplicationHandle) {
  set_global_app_handle(nullptr);
  auto created = get_settings_manager();
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().code(), "E3003");
  EXPECT_EQ(created.error().message_text(), "Cannot determine config directory");
  EXPECT_FALSE(read_settings().has_value());
}

TEST_F(SettingsStore, UpdateValidatesAgainstUntouchedFields) {
  SettingsManager store = manager();
  ASSERT_TRUE(store.load_settings().has_value());
  SettingsPatch patch;
  patch.proxy.emplace().mixed_port = 9090;  // the stored controller port
  const std::string before = read_file(settings_file());
  auto updated = store.update_settings(patch);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().first(), "proxy");
  EXPECT_EQ(read_file(settings_file()), before);
  EXPECT_FALSE(fs::exists(backup_file()));
}

// A store that loaded before another command saved applies its patch to what is on disk now.
TEST_F(SettingsStore, UpdateKeepsChangesSavedSinceTheLoad) {
  SettingsManager early = manager();
  ASSERT_TRUE(early.load_settings().has_value());
  ASSERT_TRUE(manager().save_settings_to_disk(dark()).has_value());
  SettingsPatch patch;
  patch.ui.emplace().sidebar_collapsed = true;
  auto updated = early.update_settings(patch);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->general.theme_mode, "dark");
  EXPECT_TRUE(updated->ui.sidebar_collapsed);
  EXPECT_EQ(read_file(settings_file()), yaml_of(*updated));
}

// Two writers at once, each on its own store, both keep their change: every round starts both
// patches together and checks that the file holds both.
TEST_F(SettingsStore, ConcurrentPatchesBothSurvive) {
  ASSERT_TRUE(manager().load_settings().has_value());
  for (int round = 0; round < 25; ++round) {
    const bool odd = round % 2 != 0;
    std::atomic<int> ready{0};
    auto patch_with = [&](SettingsPatch patch) {
      SettingsManager store = manager();
      EXPECT_TRUE(store.load_settings().has_value());
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      EXPECT_TRUE(store.update_settings(patch).has_value());
    };
    SettingsPatch theme;
    theme.general.emplace().theme_mode = odd ? "dark" : "light";
    SettingsPatch layout;
    layout.ui.emplace().proxy_layout_column = static_cast<std::uint8_t>(round % 8 + 1);
    std::thread first(patch_with, theme);
    std::thread second(patch_with, layout);
    first.join();
    second.join();
    auto stored = read_user_settings_yaml(read_file(settings_file()));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->general.theme_mode, odd ? "dark" : "light") << "round " << round;
    EXPECT_EQ(stored->ui.proxy_layout_column, round % 8 + 1) << "round " << round;
  }
}

}  // namespace
}  // namespace pelio
