/*
 * Drives the app data file from both ends: raw bytes are written and handed to AppDataStore, and
 * what the store writes is decoded and compared. On disk the JSON record is XORed with a key,
 * Base64-encoded and put behind the four bytes QAPP. A store starts unloaded; changing a value
 * loads the file first, alters the record in memory and then writes it out, while a plain value
 * read does no loading. Tests act out a restart by opening a new store on the same path, and the
 * fixture's clock makes the expected times exact.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/process_id.h"
#include "state/encrypted_app_data.h"
#include "state/local_state_fixture.h"
#include "utils/debug_text.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;
using test::app_data_file_for;
using test::json_of_app_data_file;
using test::read_bytes;
using test::write_bytes;

class EncryptedAppDataTest : public test::LocalStateTest {};

// A new record carries the id of the running process, so the expected JSON has to be built at run
// time.
std::string pid_text() { return std::to_string(platform::current_process_id()); }

// A file written by an earlier run: times with offsets and fractions, every modification type,
// an unknown key at each level, no `pid` and no `credentials`.
constexpr std::string_view stored_json =
    R"({"version":1,"extra":[1,2],"state":{"version":1,"created_at":"2024-12-31T23:00:00+02:00",)"
    R"("updated_at":"2025-01-02T03:04:05.120Z","clean_shutdown":true,"modifications":[)"
    R"({"modification_type":"system_proxy","timestamp":"2025-01-01T00:00:00.000001Z","original_value":null,)"
    R"("modified_value":"127.0.0.1:7890","description":"proxy on","restored":false,"restored_at":null},)"
    R"({"modification_type":{"custom":"hosts file"},"timestamp":"2025-01-01T01:00:00.123456789-01:30",)"
    R"("modified_value":"x","restored":true,"restored_at":"2025-01-01T05:00:00Z","note":"dropped"}],)"
    R"("metadata":{"b":"2","a":"1"}}})";

// The same record as this client writes it back: UTC with "Z", the fewest fraction digits,
// nulls written out, unknown keys gone, metadata keys sorted.
constexpr std::string_view rewritten_json =
    R"({"version":1,"credentials":null,"state":{"version":1,"created_at":"2024-12-31T21:00:00Z",)"
    R"("updated_at":"2025-01-02T03:04:05.120Z","pid":null,"clean_shutdown":true,"modifications":[)"
    R"({"modification_type":"system_proxy","timestamp":"2025-01-01T00:00:00.000001Z","original_value":null,)"
    R"("modified_value":"127.0.0.1:7890","description":"proxy on","restored":false,"restored_at":null},)"
    R"({"modification_type":{"custom":"hosts file"},"timestamp":"2025-01-01T02:30:00.123456789Z",)"
    R"("original_value":null,"modified_value":"x","description":null,"restored":true,)"
    R"("restored_at":"2025-01-01T05:00:00Z"}],"metadata":{"a":"1","b":"2"}}})";

TEST_F(EncryptedAppDataTest, AFileRoundTripsThroughLoadAndSave) {
  write_bytes(app_data_file(), app_data_file_for(stored_json));
  AppDataStore store(clock);
  ASSERT_TRUE(store.load());
  const EncryptedAppData loaded = store.record();
  EXPECT_FALSE(loaded.credentials);
  EXPECT_FALSE(loaded.state.pid);
  EXPECT_TRUE(loaded.state.clean_shutdown);
  ASSERT_EQ(loaded.state.modifications.size(), 2u);
  EXPECT_EQ(loaded.state.modifications[1].modification_type,
            (ModificationType{ModificationType::Kind::Custom, "hosts file"}));
  // 23:00 at +02:00 is 21:00 UTC on the same day.
  EXPECT_EQ(loaded.state.created_at, test::utc_time(2024, 12, 31, 21));
  // 01:00 at -01:30 is 02:30 UTC, and the nine fraction digits must survive in full.
  EXPECT_EQ(loaded.state.modifications[1].timestamp, test::utc_time(2025, 1, 1, 2, 30, 0, 123456789ns));
  EXPECT_EQ(logs.count(LogLevel::Info, "Encrypted app data loaded"), 1u);
  EXPECT_EQ(logs.with_message("Encrypted app data loaded").at(0).field("path"), path_debug_text(app_data_file()));

  ASSERT_TRUE(store.save());
  EXPECT_EQ(json_of_app_data_file(app_data_file()), rewritten_json);

  // What was written reads back to the same record in a new store.
  AppDataStore again(clock);
  ASSERT_TRUE(again.load());
  // Dropping unknown keys and reordering must not alter the record itself, or repeated load and
  // save would drift.
  EXPECT_EQ(again.record(), loaded);
}

TEST_F(EncryptedAppDataTest, ANewRecordIsWrittenCompactWithMagicAndExactBase64Length) {
  AppDataStore store(clock);
  ASSERT_TRUE(store.save());
  const std::string json = R"({"version":1,"credentials":null,"state":{"version":1,"created_at":"2025-01-31T08:15:42Z",)"
                           R"("updated_at":"2025-01-31T08:15:42Z","pid":)" + pid_text() +
                           R"(,"clean_shutdown":false,"modifications":[],"metadata":{}}})";
  const std::string content = read_bytes(app_data_file());
  EXPECT_EQ(content, app_data_file_for(json));
  // Four bytes of magic, then four symbols for each started group of three bytes: 100 bytes of
  // JSON would give 4 + 4 * 34 = 140.
  EXPECT_EQ(content.size(), 4 + 4 * ((json.size() + 2) / 3));  // no line break at the end
  EXPECT_EQ(xor_base64_encode(json), content);
}

TEST_F(EncryptedAppDataTest, UnreadableFilesFailWithTheirTextsAndLeaveTheStoreUnloaded) {
  const std::string valid = app_data_file_for(rewritten_json);
  // Well-formed Base64 under another key: the decoder gets through it and the mistake shows only
  // when the JSON is parsed, hence E5001 below.
  const std::string wrong_key = "QAPP" + base64_encode(xor_with_key(rewritten_json, std::string(32, 'k')));
  const auto json_file = [](std::string_view json) { return app_data_file_for(json); };
  // The reader reports a missing field right behind the object's closing brace.
  const auto column_after = [](std::string_view json) { return std::to_string(json.size()); };
  // The 8 is the length of "state": with its quotes and colon, so state_at is the opening brace of
  // the state object; the substring then leaves out the record's own last brace.
  const std::size_t state_at = rewritten_json.find("\"state\":") + 8;
  const std::string state_json(rewritten_json.substr(state_at, rewritten_json.size() - state_at - 1));
  const std::string no_state = R"({"version":1,"credentials":null})";
  const std::string no_version = R"({"credentials":null,"state":)" + state_json + "}";
  // Here the missing field belongs to the inner object, so its column is one less than the whole
  // length; the case below drops the last brace to get it.
  const std::string no_saved_at = R"({"version":1,"credentials":{"token":"t","auth_data":"a"}})";
  struct Case {
    std::string content;
    const char* code;
    std::string text;
  };
  // Faults found before the JSON is reached, in the magic, UTF-8 or Base64, carry E3003; faults in
  // the JSON carry E5001. Base64 offsets count from behind the magic, so a newline added at the
  // end of the file sits at valid.size() - 4. Columns count from 1: in {"version":4294967296} the
  // number follows 11 characters and ends at 21; its value is one above the u32 maximum. Base64 is
  // strict: padding is required, unused bits must be zero and the URL-safe "-" is refused.
  const Case cases[] = {
      {"QAPP", "E5001", "解析数据失败: EOF while parsing a value at line 1 column 0"},
      {valid + "\n", "E3003", "Base64 解码失败: Invalid symbol 10, offset " + std::to_string(valid.size() - 4) + "."},
      {"qapp" + valid.substr(4), "E3003", "无效的加密文件格式"},
      {"QAP", "E3003", "无效的加密文件格式"},
      {"", "E3003", "无效的加密文件格式"},
      {"QAPP\xff" + valid.substr(4), "E3003", "读取加密文件失败: stream did not contain valid UTF-8"},
      {"QAPPZm9vYg", "E3003", "Base64 解码失败: Invalid padding"},
      {"QAPPZh==", "E3003", "Base64 解码失败: Invalid last symbol 104, offset 1."},
      {"QAPPZm9v-_==", "E3003", "Base64 解码失败: Invalid symbol 45, offset 4."},
      {wrong_key, "E5001", "解析数据失败: expected value at line 1 column 1"},
      {json_file(no_state), "E5001", "解析数据失败: missing field `state` at line 1 column " + column_after(no_state)},
      {json_file(no_version), "E5001", "解析数据失败: missing field `version` at line 1 column " + column_after(no_version)},
      {json_file(R"({"version":1,"version":1})"), "E5001", "解析数据失败: duplicate field `version` at line 1 column 22"},
      {json_file(R"({"version":4294967296})"), "E5001",
       "解析数据失败: invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {json_file(no_saved_at), "E5001",
       "解析数据失败: missing field `saved_at` at line 1 column " + column_after(no_saved_at.substr(0, no_saved_at.size() - 1))},
      {json_file(R"({"version":1,"credentials":{"token":"t","auth_data":"a","saved_at":"1"}})"), "E5001",
       "解析数据失败: invalid type: string \"1\", expected i64 at line 1 column 70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_encrypted_app_data(c.content);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().code(), c.code);
    EXPECT_EQ(decoded.error().message_text(), c.text);
  }

  // Through the store: the error comes back, the store stays unloaded and the file untouched;
  // once the file is good, the next load reads it.
  write_bytes(app_data_file(), valid + "\n");
  AppDataStore store(clock);
  auto failed = store.load();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message_text().rfind("Base64 解码失败: ", 0), 0u);
  EXPECT_FALSE(store.loaded());
  EXPECT_EQ(read_bytes(app_data_file()), valid + "\n");
  write_bytes(app_data_file(), valid);
  // Same store, second try: the failure must not mark it as loaded, or the repaired file would be
  // ignored until a restart.
  ASSERT_TRUE(store.load());
  EXPECT_TRUE(store.loaded());
  EXPECT_EQ(store.metadata_value("b"), "2");
}

TEST_F(EncryptedAppDataTest, AMetadataValueThatIsNotTextMakesTheRecordUnreadable) {
  const std::string json = R"({"version":1,"state":{"version":1,"created_at":"2025-01-01T00:00:00Z",)"
                           R"("updated_at":"2025-01-01T00:00:00Z","clean_shutdown":false,"modifications":[],)"
                           R"("metadata":{"k":5}}})";
  auto decoded = decode_encrypted_app_data(app_data_file_for(json));
  // One bad metadata value fails the whole record; it is neither skipped nor turned into "5".
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().code(), "E5001");
  EXPECT_NE(decoded.error().message_text().find("invalid type: integer `5`, expected a string"), std::string::npos);
}

TEST_F(EncryptedAppDataTest, AnyVersionIsAcceptedAndWrittenBack) {
  // The versions, 7 and the largest u32, are carried along without being judged, and the pid stays
  // 12: loading and saving does not put the current process in its place.
  const std::string json = R"({"version":7,"credentials":null,"state":{"version":4294967295,)"
                           R"("created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z","pid":12,)"
                           R"("clean_shutdown":false,"modifications":[],"metadata":{}}})";
  write_bytes(app_data_file(), app_data_file_for(json));
  AppDataStore store(clock);
  ASSERT_TRUE(store.load());
  ASSERT_TRUE(store.save());
  EXPECT_EQ(json_of_app_data_file(app_data_file()), json);
}

TEST_F(EncryptedAppDataTest, TheFileIsLoadedOnceEvenByConcurrentFirstUsers) {
  write_bytes(app_data_file(), app_data_file_for(rewritten_json));
  AppDataStore store(clock);
  std::vector<std::thread> users;
  // Eight threads reach an unloaded store together; those that come second must wait for the first
  // one's load and then return success, leaving one log line.
  for (int i = 0; i < 8; ++i) users.emplace_back([&] { EXPECT_TRUE(store.load()); });
  for (auto& user : users) user.join();
  EXPECT_TRUE(store.load());
  EXPECT_EQ(logs.count(LogLevel::Info, "Encrypted app data loaded"), 1u);

  // With no file, "No existing data" is logged once and nothing is written.
  AppDataStore empty(clock);
  // Removed after the store was made, which works because the file is read at the first load and
  // not on construction.
  std::filesystem::remove(app_data_file());
  ASSERT_TRUE(empty.load());
  ASSERT_TRUE(empty.load());
  EXPECT_EQ(logs.count(LogLevel::Info, "No existing data, using default"), 1u);
  EXPECT_FALSE(std::filesystem::exists(app_data_file()));
}

TEST_F(EncryptedAppDataTest, GettingAValueDoesNotLoadTheStore) {
  write_bytes(app_data_file(), app_data_file_for(rewritten_json));
  AppDataStore store(clock);
  // The file holds "a", yet the answer is empty: a caller must load the store first, or it will
  // take an unread value for a missing one.
  EXPECT_EQ(get_app_data_value("a", store), std::nullopt);
  EXPECT_FALSE(store.loaded());
  ASSERT_TRUE(store.load());
  EXPECT_EQ(get_app_data_value("a", store), "1");
}

TEST_F(EncryptedAppDataTest, SettingAValueAdvancesUpdatedAtAndWritesThrough) {
  AppDataStore store(clock);
  ASSERT_TRUE(set_app_data_value("remote_config", "v1", store));
  EXPECT_TRUE(std::filesystem::exists(app_data_file()));
  // The clock starts at 08:15:42, so this step puts the second change at 08:15:43.5 and leaves
  // created_at behind.
  clock.advance(1500ms);
  ASSERT_TRUE(set_app_data_value("remote_config", "v2", store));

  AppDataStore restarted(clock);
  ASSERT_TRUE(restarted.load());
  EXPECT_EQ(get_app_data_value("remote_config", restarted), "v2");
  const EncryptedAppData record = restarted.record();
  EXPECT_EQ(record.state.created_at, test::utc_time(2025, 1, 31, 8, 15, 42));
  EXPECT_EQ(record.state.updated_at, test::utc_time(2025, 1, 31, 8, 15, 43, 500ms));
  EXPECT_EQ(record.state.metadata.size(), 1u);
}

// The client's own changes to the system: one open record per kind while it is in place, closed
// when taken back; clean_shutdown false while a run that changed something has not ended in
// order. A run that changed nothing writes no file, not even at its clean end.
TEST_F(EncryptedAppDataTest, ChangesAreRecordedOnePerKindClosedWhenTakenBackAndTheCleanEndNoted) {
  const ModificationType proxy{ModificationType::Kind::SystemProxy, {}};
  const ModificationType tun{ModificationType::Kind::TunInterface, {}};
  const ModificationType custom{ModificationType::Kind::Custom, "firewall of another version"};
  {
    AppDataStore store(clock);
    // Closing a record that does not exist succeeds, and with no change recorded the clean end has
    // nothing to correct, so neither call creates the file.
    ASSERT_TRUE(mark_modification_restored(proxy, store));
    ASSERT_TRUE(mark_clean_shutdown(store));
    EXPECT_FALSE(std::filesystem::exists(app_data_file()));
  }
  // A file of another version with a record of a kind this one never writes: kept as it is.
  std::string json = R"({"version":1,"credentials":null,"state":{"version":1,"created_at":"2025-01-31T08:15:42Z",)"
                     R"("updated_at":"2025-01-31T08:15:42Z","pid":7,"clean_shutdown":true,"modifications":[)"
                     R"({"modification_type":{"custom":"firewall of another version"},"timestamp":"2025-01-30T00:00:00Z",)"
                     R"("original_value":null,"modified_value":"x","description":null,"restored":false,"restored_at":null}],)"
                     R"("metadata":{}}})";
  write_bytes(app_data_file(), app_data_file_for(json));

  AppDataStore run(clock);
  // Loads the file first, so the custom entry stays in front, and turns the stored clean_shutdown
  // from true to false: a kill from here on is visible to the next start.
  ASSERT_TRUE(record_modification(proxy, "127.0.0.1:7890|a", "first", run));
  clock.advance(2s);
  // Same kind, still open: this updates the existing entry, its value, description and time,
  // instead of adding a second one.
  ASSERT_TRUE(record_modification(proxy, "127.0.0.1:7891|a", "second", run));
  ASSERT_TRUE(record_modification(tun, "core in the helper service", std::nullopt, run));
  ASSERT_TRUE(mark_modification_restored(tun, run));

  // Stands for the next start after a kill, as run was not marked as ended. It needs no explicit
  // load: unrestored_modifications does that itself, unlike get_app_data_value.
  AppDataStore after_kill(clock);
  const auto open = unrestored_modifications(proxy, after_kill);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].modified_value, "127.0.0.1:7891|a");
  EXPECT_EQ(open[0].description, "second");
  EXPECT_EQ(open[0].timestamp, test::utc_time(2025, 1, 31, 8, 15, 44));
  EXPECT_TRUE(unrestored_modifications(tun, after_kill).empty());
  EXPECT_EQ(unrestored_modifications(custom, after_kill).size(), 1u);
  const StateFileContent state = after_kill.state();
  EXPECT_FALSE(state.clean_shutdown);
  // Three entries in order: the custom one from the file, the system proxy and the TunInterface
  // one. Closed entries stay in the list with restored_at set; unrestored_modifications leaves
  // them out.
  ASSERT_EQ(state.modifications.size(), 3u);
  EXPECT_EQ(state.modifications[1].modification_type, proxy);
  EXPECT_EQ(state.modifications[2].restored_at, test::utc_time(2025, 1, 31, 8, 15, 44));

  ASSERT_TRUE(mark_modification_restored(proxy, after_kill));
  ASSERT_TRUE(mark_clean_shutdown(after_kill));
  AppDataStore next(clock);
  EXPECT_TRUE(unrestored_modifications(proxy, next).empty());
  EXPECT_TRUE(next.state().clean_shutdown);
  // By now the clock is two seconds further on; modification records and the clean end leave this
  // time alone.
  EXPECT_EQ(next.state().updated_at, test::utc_time(2025, 1, 31, 8, 15, 42)) << "only metadata changes move it";
}

TEST_F(EncryptedAppDataTest, FilesAreOwnerOnlyInAnOwnerOnlyFolder) {
  // A data folder made earlier by someone else's rules is narrowed too.
  std::filesystem::create_directories(data_dir());
  // 0755 lets others list and enter the folder; the save must narrow it, not just set the mode on
  // folders it creates.
  std::filesystem::permissions(data_dir(), std::filesystem::perms(0755));
  AppDataStore store(clock);
  ASSERT_TRUE(set_app_data_value("k", "v", store));
  EXPECT_EQ(test::mode_of(app_data_file()), 0600u);
  EXPECT_EQ(test::mode_of(data_dir()), 0700u);

  // Folders the save creates are owner-only from the start.
  std::filesystem::remove_all(home.data_home());
  ASSERT_TRUE(store.save());
  EXPECT_EQ(test::mode_of(home.data_home()), 0700u);
  EXPECT_EQ(test::mode_of(data_dir()), 0700u);
  EXPECT_EQ(test::mode_of(app_data_file()), 0600u);
}

TEST_F(EncryptedAppDataTest, ConcurrentChangesAllReachTheFile) {
  AppDataStore store(clock);
  ASSERT_TRUE(store.load());
  constexpr int writers = 8;
  constexpr int rounds = 5;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < rounds; ++r) {
        // Each thread rewrites its own key while the others write the same file. Change and write
        // have to stay in one order across threads, or an older copy of the record could land last
        // and undo a newer value.
        EXPECT_TRUE(set_app_data_value("key" + std::to_string(w), std::to_string(r), store));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  AppDataStore restarted(clock);
  ASSERT_TRUE(restarted.load());
  // Rounds run from 0 to 4, so 4 is the last value under each key.
  for (int w = 0; w < writers; ++w) EXPECT_EQ(get_app_data_value("key" + std::to_string(w), restarted), "4");
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data_dir())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(EncryptedAppDataTest, ASaveThatCannotWriteReportsItAndKeepsTheChangeInMemory) {
  AppDataStore store(clock);
  ASSERT_TRUE(set_app_data_value("a", "1", store));
  const std::string before = read_bytes(app_data_file());
  {
    test::ScopedFileSizeLimit limit(16);
    auto saved = set_app_data_value("b", "2", store);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code(), "E3003");
    EXPECT_EQ(saved.error().message_text(), "写入加密文件失败: File too large (os error 27)");
  }
  EXPECT_EQ(read_bytes(app_data_file()), before);  // the old file is whole
  EXPECT_EQ(get_app_data_value("b", store), "2");
  // The value that failed to reach the disk goes out with this save, without being set again.
  ASSERT_TRUE(store.save());
  AppDataStore restarted(clock);
  ASSERT_TRUE(restarted.load());
  EXPECT_EQ(get_app_data_value("b", restarted), "2");
}

TEST_F(EncryptedAppDataTest, ASaveWhoseFolderCannotBeMadeFails) {
  write_bytes(home.data_home() / "placeholder", "");
  std::filesystem::create_directories(home.data_home());
  // A plain file under the folder's name makes creating the directory fail; the system's own text
  // after the prefix is not pinned.
  write_bytes(data_dir(), "a file where the data folder belongs");
  AppDataStore store(clock);
  auto saved = store.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), "E3003");
  EXPECT_EQ(saved.error().message_text().rfind("创建目录失败: ", 0), 0u);
}

TEST_F(EncryptedAppDataTest, AChangeMovesAnUnusableFileAsideInsteadOfOverwritingItUnseen) {
  const std::string damaged = app_data_file_for(R"({"version":1,"state":)");  // cut off
  write_bytes(app_data_file(), damaged);
  AppDataStore store(clock);
  // Loading alone reports the damage and moves nothing; the move waits until a change needs the
  // path.
  ASSERT_FALSE(store.load());
  ASSERT_TRUE(set_app_data_value("k", "v", store));

  const auto moved = logs.events();
  const auto warning = std::find_if(moved.begin(), moved.end(), [](const auto& e) {
    return e.level == LogLevel::Warn && e.message.starts_with("Unreadable app data moved to ");
  });
  ASSERT_NE(warning, moved.end());
  EXPECT_NE(warning->message.find("解析数据失败: "), std::string::npos);
  std::filesystem::path aside;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
    if (entry.path().filename().string().starts_with(app_data_file().filename().string() + ".corrupt-")) aside = entry.path();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(read_bytes(aside), damaged);
  EXPECT_EQ(warning->message, "Unreadable app data moved to " + path_debug_text(aside) + ": " +
                                  decode_encrypted_app_data(damaged).error().message_text());

  AppDataStore restarted(clock);
  ASSERT_TRUE(restarted.load());
  EXPECT_EQ(get_app_data_value("k", restarted), "v");
}

TEST_F(EncryptedAppDataTest, ThePathFallsBackToTheLocalFolderWithoutTheApplicationHandle) {
  // Worked out anew at each call: clearing the global handle changes the answer, so the normal
  // path has to be checked first.
  EXPECT_EQ(encrypted_app_data_path(), app_data_file());
  set_global_app_handle(nullptr);
  EXPECT_EQ(encrypted_app_data_path(),
            home.data_home() / "com.tesk.pelio" / build_settings::app_data_fallback_file_name.assemble());
}

}  // namespace
}  // namespace pelio
