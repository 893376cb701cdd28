#pragma once
// The application-data file: the saved sign-in and the run state (state/file.h) in one small
// record, kept in memory by one process-wide store and written through to the file after every
// change.
//
// File form: the 4 ASCII bytes "QAPP", then standard Base64 (with padding, no line breaks) of
// the compact JSON of the record, each byte XOR-ed with byte (i mod 32) of the build's
// app_data_key. The file is written atomically with owner-only permissions.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "state/file.h"
#include "utils/app_error.h"

namespace pelio {

class Clock;

inline constexpr std::string_view encrypted_app_data_log_target = "pelio_lib::state::encrypted_app_data";

// The saved sign-in with the account panel (its operations: auth/credentials.h). It lives here
// because it is part of the application-data record.
struct AuthCredentials {
  std::string token;
  std::string auth_data;
  std::int64_t saved_at = 0;  // seconds since 1970-01-01 UTC
  bool operator==(const AuthCredentials&) const = default;
};

struct EncryptedAppData {
  std::uint32_t version = 1;
  std::optional<AuthCredentials> credentials;
  StateFileContent state;
  bool operator==(const EncryptedAppData&) const = default;
};

// The record as compact JSON, and back. Reading refuses a record that is not valid (missing
// required keys, wrong types, duplicate keys, numbers out of range) with the JSON reader's text.
std::string encrypted_app_data_to_json(const EncryptedAppData& data);
TextResult<EncryptedAppData> encrypted_app_data_from_json(std::string_view json);

// "QAPP" + Base64 of the bytes XOR-ed with the key.
std::string xor_base64_encode(std::string_view bytes);
// The file's content to the record. E3003 "读取加密文件失败: stream did not contain valid
// UTF-8", "无效的加密文件格式", "Base64 解码失败: ..."; E5001 "解析数据失败: ...".
Result<EncryptedAppData> decode_encrypted_app_data(std::string_view content);

// The file: the data folder joined with the build's file name; without the application handle or
// the data folder, the local data folder (or ".") joined with the identifier in lower case and
// the fallback file name. Never fails; does not create anything. The store reads and writes it
// only once the data folder is checked (utils/file.h): a refused data folder fails load() and
// load_for_change() with its refusal ("Refused folder ...") and save() with "创建目录失败: " and
// the refusal, and is never touched.
std::filesystem::path encrypted_app_data_path();

// One store per process (app_data_store()); tests make their own to stand for a restart.
// Lock order: the loaded flag's lock, then the file lock, then the record's lock.
class AppDataStore {
 public:
  // A new record: created_at and updated_at now, this process's id.
  explicit AppDataStore(const Clock& clock);
  AppDataStore();
  AppDataStore(const AppDataStore&) = delete;
  AppDataStore& operator=(const AppDataStore&) = delete;

  // The ensure-loaded step: reads the file into the store the first time it succeeds and does
  // nothing after that. No file: "No existing data, using default", loaded, the record kept.
  // A file that cannot be read or decoded: the error, the store stays unloaded (the next call
  // tries again) and the file is untouched.
  Result<void> load();
  // load() for a caller about to change and write the record. A file whose content is unusable
  // (not UTF-8, wrong magic, bad Base64, not a valid record) would otherwise refuse every load
  // for good, or be overwritten unseen: it is moved aside ("<name>.corrupt-<time>"), that is
  // logged with the reason, and the store counts as loaded with the record in memory. A file
  // that cannot be read at all (an I/O error that may pass) still fails as in load().
  Result<void> load_for_change();
  // Writes the record to the file (folder created owner-only as needed). Saves of this process
  // run one at a time, each writing the record as it is when that save starts writing.
  // E3003 "创建目录失败: ...", "序列化数据失败: ...", "写入加密文件失败: ...".
  Result<void> save();

  bool loaded() const;
  EncryptedAppData record() const;

  std::optional<AuthCredentials> credentials() const;
  // Replaces the credentials; updated_at is not touched.
  void set_credentials(std::optional<AuthCredentials> credentials);

  // The run state; and a change of it under the record's lock, which says whether it changed
  // anything (updated_at is not touched).
  StateFileContent state() const;
  bool change_state(const std::function<bool(StateFileContent&)>& change);
  // The store's clock.
  UtcTime now() const;

  std::optional<std::string> metadata_value(std::string_view key) const;
  // Stores the value and advances updated_at to now.
  void set_metadata_value(std::string_view key, std::string_view value);

 private:
  enum class OnUnusableFile { Fail, MoveAside };
  Result<void> ensure_loaded(OnUnusableFile on_unusable);

  const Clock& clock_;
  mutable std::shared_mutex loaded_lock_;
  bool loaded_ = false;
  std::mutex file_lock_;
  mutable std::shared_mutex record_lock_;
  EncryptedAppData record_;
};

// The process-wide store, created on first use.
AppDataStore& app_data_store();

// The ensure-loaded step and the save of the process-wide store.
Result<void> load_encrypted_app_data();
Result<void> save_encrypted_app_data();

}  // namespace pelio
