/*
 * Saves, loads and deletes sign-in credentials through an AppDataStore, which keeps them inside
 * the larger app data record. To prove that something reached the disk, a test opens a second
 * store on the same file, since the first one answers from memory. A file that cannot be parsed is
 * set aside on save, while one that cannot be read at all makes the save fail. The captured log is
 * checked for the expected lines and, in two tests, for leaked secrets.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "auth/credentials.h"
#include "state/local_state_fixture.h"
#include "utils/debug_text.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;
using test::app_data_file_for;
using test::read_bytes;
using test::write_bytes;

class CredentialsTest : public test::LocalStateTest {
 protected:
  // Values that must never show up in a log line or field.
  const AuthCredentials sign_in{"tok-SECRET-7f3a9c", "Bearer auth-SECRET-19e2", 1738311342};

  // Joins each event's message with its text fields and looks for the marker that both secret
  // values of sign_in contain. Fields of other types are skipped, as get_if gives null for them.
  bool secret_in_log() const {
    for (const auto& event : logs.events()) {
      std::string text = event.message;
      for (const auto& [name, value] : event.fields) {
        if (const auto* s = std::get_if<std::string>(&value)) text += " " + *s;
      }
      if (text.find("SECRET") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(CredentialsTest, WithNoFileThereAreNoCredentials) {
  AppDataStore store(clock);
  EXPECT_EQ(load_credentials(store), std::nullopt);
  EXPECT_EQ(load_credentials(store), std::nullopt);
  EXPECT_EQ(logs.count(LogLevel::Debug, "Loading credentials"), 2u);
  EXPECT_EQ(logs.count(LogLevel::Debug, "No credentials found"), 2u);
  // Two loads, one line: finding no file counts as loaded, so the second call does not look at the
  // disk again.
  EXPECT_EQ(logs.count(LogLevel::Info, "No existing data, using default"), 1u);
  EXPECT_FALSE(std::filesystem::exists(app_data_file()));
}

TEST_F(CredentialsTest, SavedCredentialsSurviveARestartOfTheStore) {
  // Zero and a negative time are kept as they are, not taken for an absent value.
  for (const std::int64_t saved_at : {std::int64_t{1738311342}, std::int64_t{0}, std::int64_t{-5}}) {
    SCOPED_TRACE(saved_at);
    AuthCredentials credentials = sign_in;
    credentials.saved_at = saved_at;
    {
      AppDataStore store(clock);
      ASSERT_TRUE(save_credentials(credentials, store));
    }
    AppDataStore restarted(clock);
    EXPECT_EQ(load_credentials(restarted), credentials);
  }
  EXPECT_EQ(logs.count(LogLevel::Info, "Saving credentials"), 3u);
  EXPECT_EQ(logs.count(LogLevel::Info, "Credentials saved to " + path_debug_text(app_data_file())), 3u);
  const auto loaded = logs.with_message("Credentials loaded");
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0].target, "pelio_lib::auth::credentials");
  EXPECT_EQ(logs.with_message("Credentials saved to " + path_debug_text(app_data_file())).at(0).target,
            "pelio_lib::state::encrypted_app_data");
  EXPECT_FALSE(secret_in_log());
}

TEST_F(CredentialsTest, SavingKeepsTheRestOfTheRecordAndUpdatedAt) {
  AppDataStore store(clock);
  ASSERT_TRUE(set_app_data_value("cache", "x", store));
  // Taken before the clock moves: if a credential save or delete touched updated_at, the reloaded
  // record would be 10 or 20 seconds ahead and differ.
  const EncryptedAppData before = store.record();
  clock.advance(10s);
  ASSERT_TRUE(save_credentials(sign_in, store));
  clock.advance(10s);
  ASSERT_TRUE(delete_credentials(store));
  AppDataStore restarted(clock);
  ASSERT_TRUE(restarted.load());
  EXPECT_EQ(restarted.record(), before);
}

TEST_F(CredentialsTest, DeleteAlwaysWritesTheFile) {
  AppDataStore store(clock);
  // Nothing was stored, yet the delete still writes a record, so success means that the file on
  // disk holds no credentials.
  ASSERT_TRUE(delete_credentials(store));
  EXPECT_TRUE(std::filesystem::exists(app_data_file()));
  EXPECT_EQ(logs.count(LogLevel::Debug, "Deleting credentials"), 1u);
  EXPECT_EQ(logs.count(LogLevel::Info, "Credentials deleted"), 1u);

  ASSERT_TRUE(save_credentials(sign_in, store));
  ASSERT_TRUE(delete_credentials(store));
  AppDataStore restarted(clock);
  EXPECT_EQ(load_credentials(restarted), std::nullopt);
  EXPECT_EQ(test::mode_of(app_data_file()), 0600u);
  EXPECT_EQ(test::mode_of(data_dir()), 0700u);
}

TEST_F(CredentialsTest, AnUnusableFileWarnsOnLoadAndNeverBlocksASave) {
  // The credentials object closes at column 53, one before the end, and that is where the missing
  // auth_data is reported.
  const std::string damaged = app_data_file_for(R"({"version":1,"credentials":{"token":"tok-SECRET-old"}})");
  write_bytes(app_data_file(), damaged);
  AppDataStore store(clock);
  EXPECT_EQ(load_credentials(store), std::nullopt);
  // A failed load is not remembered, so the second call reads the file and warns again.
  EXPECT_EQ(load_credentials(store), std::nullopt);
  const auto warnings = logs.with_message(
      "Failed to ensure loaded: 解析数据失败: missing field `auth_data` at line 1 column 53");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, LogLevel::Warn);
  EXPECT_EQ(read_bytes(app_data_file()), damaged);  // reading never changes the file

  // Signing in again works: the damaged file is kept aside and the new sign-in is saved.
  ASSERT_TRUE(save_credentials(sign_in, store));
  AppDataStore restarted(clock);
  EXPECT_EQ(load_credentials(restarted), sign_in);
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
    kept = kept || (entry.path() != app_data_file() && read_bytes(entry.path()) == damaged);
  }
  EXPECT_TRUE(kept);
  EXPECT_FALSE(secret_in_log());
}

TEST_F(CredentialsTest, AFileThatCannotBeReadRefusesTheSaveAndStaysUntouched) {
  std::filesystem::create_directories(app_data_file());  // a folder where the file belongs
  AppDataStore store(clock);
  // Unlike a damaged file, one that cannot be read may still be good, so the save stops instead of
  // replacing it, and the new sign-in is not kept in memory either.
  auto saved = save_credentials(sign_in, store);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), "E3003");
  EXPECT_EQ(saved.error().message_text(), "读取加密文件失败: Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(app_data_file()));
  EXPECT_EQ(store.credentials(), std::nullopt);
  EXPECT_EQ(load_credentials(store), std::nullopt);
  EXPECT_EQ(logs.count(LogLevel::Warn, "Failed to ensure loaded: 读取加密文件失败: Is a directory (os error 21)"), 1u);
}

TEST_F(CredentialsTest, AFailedWriteKeepsTheCredentialsInMemory) {
  AppDataStore store(clock);
  ASSERT_TRUE(store.load());
  {
    test::ScopedFileSizeLimit limit(8);
    auto saved = save_credentials(sign_in, store);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message_text(), "写入加密文件失败: File too large (os error 27)");
  }
  // The change is made in memory before the write and is not rolled back, unlike in the refused
  // save above.
  EXPECT_EQ(store.credentials(), sign_in);
  EXPECT_EQ(logs.count(LogLevel::Info, "Credentials saved to " + path_debug_text(app_data_file())), 0u);
}

TEST_F(CredentialsTest, ConcurrentSavesAndCacheWritesLoseNothing) {
  AppDataStore store(clock);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The store has not been loaded yet, so the threads also compete for the first load; a change
    // made before that load finished would be lost under it.
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        EXPECT_TRUE(save_credentials(sign_in, store));
      } else {
        EXPECT_TRUE(set_app_data_value("k" + std::to_string(i), "v", store));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  AppDataStore restarted(clock);
  EXPECT_EQ(load_credentials(restarted), sign_in);
  for (int i : {1, 3, 5}) EXPECT_EQ(get_app_data_value("k" + std::to_string(i), restarted), "v");
  EXPECT_EQ(logs.count(LogLevel::Info, "Encrypted app data loaded"), 1u);  // the restarted store only
}

}  // namespace
}  // namespace pelio
