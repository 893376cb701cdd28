#include "state/encrypted_app_data.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "pelio/build_settings.h"
#include "platform/folders.h"
#include "utils/base64.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/debug_text.h"
#include "utils/file.h"
#include "utils/io_error.h"
#include "utils/json_strict.h"
#include "utils/json_text.h"
#include "utils/log.h"
#include "utils/private_file.h"
#include "utils/utf8.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = encrypted_app_data_log_target;
constexpr std::string_view magic = "QAPP";

// The key and the file names are assembled where they are needed (never held readable).
static_assert(build_settings::app_data_key.size() == 32, "app_data_key: 32 bytes as hex");
static_assert(build_settings::app_data_file_name.size() == 12, "app_data_file_name: 12 characters");
static_assert(build_settings::app_data_fallback_file_name.size() == 12, "app_data_fallback_file_name: 12 characters");

const std::string& app_data_key() {
  static const std::string key = build_settings::app_data_key.assemble();
  return key;
}

JsonReadResult read_credentials(const JsonNode& node, AuthCredentials& out) {
  AuthCredentials credentials;
  const JsonField fields[] = {
      {"token", {}, true, json_into(credentials.token)},
      {"auth_data", {}, true, json_into(credentials.auth_data)},
      {"saved_at", {}, true, json_into(credentials.saved_at)},
  };
  if (auto read = read_json_record(node, "struct AuthCredentials", fields); !read) return read;
  out = std::move(credentials);
  return {};
}

JsonReadResult read_optional_credentials(const JsonNode& node, std::optional<AuthCredentials>& out) {
  if (node.is_null()) {
    out.reset();
    return {};
  }
  AuthCredentials credentials;
  if (auto read = read_credentials(node, credentials); !read) return read;
  out = std::move(credentials);
  return {};
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string encrypted_app_data_to_json(const EncryptedAppData& data) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = data.version;
  if (data.credentials) {
    out["credentials"] = nlohmann::ordered_json{{"token", data.credentials->token},
                                                {"auth_data", data.credentials->auth_data},
                                                {"saved_at", data.credentials->saved_at}};
  } else {
    out["credentials"] = nullptr;
  }
  out["state"] = state_file_content_to_json(data.state);
  return json_to_text(out);
}

TextResult<EncryptedAppData> encrypted_app_data_from_json(std::string_view json) {
  auto document = parse_json_document(json);
  if (!document) return std::unexpected(std::move(document.error()));
  EncryptedAppData data;
  const JsonField fields[] = {
      {"version", {}, true, json_into(data.version)},
      {"credentials", {}, false, [&](const JsonNode& n) { return read_optional_credentials(n, data.credentials); }},
      {"state", {}, true, json_into(data.state)},
  };
  if (auto read = read_json_record(document->node(), "struct EncryptedAppData", fields); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return data;
}

std::string xor_base64_encode(std::string_view bytes) {
  return std::string(magic) + base64_encode(xor_with_key(bytes, app_data_key()));
}

Result<EncryptedAppData> decode_encrypted_app_data(std::string_view content) {
  if (!check_utf8(content)) return fail(AppError::message("读取加密文件失败: stream did not contain valid UTF-8"));
  if (content.size() < magic.size() || content.substr(0, magic.size()) != magic) {
    return fail(AppError::message("无效的加密文件格式"));
  }
  auto obscured = base64_decode(content.substr(magic.size()));
  if (!obscured) return fail(AppError::message("Base64 解码失败: " + obscured.error()));
  auto data = encrypted_app_data_from_json(xor_with_key(*obscured, app_data_key()));
  if (!data) return fail(AppError::config_data("解析数据失败: " + data.error()));
  return std::move(*data);
}

fs::path encrypted_app_data_path() {
  if (auto folder = unchecked_app_data_dir()) return *folder / build_settings::app_data_file_name.assemble();
  const fs::path base = platform::user_local_data_folder().value_or(fs::path("."));
  return base / lower_ascii(build_settings::app_identifier) / build_settings::app_data_fallback_file_name.assemble();
}

namespace {

// Where the file is read and written: in the data folder only once that is checked (a refused
// one gives its refusal, and the fallback place does not stand in for it).
Result<fs::path> app_data_file_place() {
  if (auto usable = data_folder_not_refused(); !usable) return fail(std::move(usable.error()));
  return encrypted_app_data_path();
}

}  // namespace

AppDataStore::AppDataStore(const Clock& clock) : clock_(clock) { record_.state = new_state_file_content(clock.now()); }

AppDataStore::AppDataStore() : AppDataStore(system_clock_source()) {}

Result<void> AppDataStore::load() { return ensure_loaded(OnUnusableFile::Fail); }

Result<void> AppDataStore::load_for_change() { return ensure_loaded(OnUnusableFile::MoveAside); }

Result<void> AppDataStore::ensure_loaded(OnUnusableFile on_unusable) {
  // Held exclusively for the whole step: concurrent first users wait here and then find the
  // flag set, so the file is read once.
  std::unique_lock flag(loaded_lock_);
  if (loaded_) return {};
  // Nothing is read from a refused data folder; the store stays unloaded, so every reader gets
  // nothing and every change the refusal.
  auto place = app_data_file_place();
  if (!place) return fail(std::move(place.error()));
  const fs::path& path = *place;
  const std::string path_text = path_debug_text(path);
  // No save may replace the file between reading it and moving it aside.
  std::lock_guard file(file_lock_);

  // Only the account's own file holds its sign-in: one another account left in a folder that was
  // open (a copy of its own signed-in file, a link, a pipe) is no file, and the next save
  // replaces it.
  const OwnFileRead read = read_own_file(path);
  if (read.absent()) {
    log_info(log_target, "No existing data, using default", {{"path", path_text}});
    loaded_ = true;
    return {};
  }
  if (read.found != OwnFileRead::Found::Content) return fail(AppError::message("读取加密文件失败: " + read.text));
  auto data = decode_encrypted_app_data(read.text);
  if (!data) {
    if (on_unusable == OnUnusableFile::Fail) return fail(std::move(data.error()));
    const fs::path aside = corrupt_copy_path(path, clock_.now());
    std::error_code error;
    fs::rename(path, aside, error);
    if (error) {
      log_error(log_target, "Cannot move unreadable app data aside: " + io_error_text(error), {{"path", path_text}});
      return fail(std::move(data.error()));
    }
    log_warn(log_target, "Unreadable app data moved to " + path_debug_text(aside) + ": " + data.error().message_text(),
             {{"path", path_text}});
    keep_newest_corrupt_copies(path);
    loaded_ = true;
    return {};
  }
  {
    std::unique_lock record(record_lock_);
    record_ = std::move(*data);
  }
  log_info(log_target, "Encrypted app data loaded", {{"path", path_text}});
  loaded_ = true;
  return {};
}

Result<void> AppDataStore::save() {
  auto place = app_data_file_place();
  if (!place) return fail(AppError::message("创建目录失败: " + place.error().message_text()));
  const fs::path& path = *place;
  if (auto made = create_private_folder(path.parent_path()); !made) {
    return fail(AppError::message("创建目录失败: " + made.error()));
  }
  // One save at a time, and each takes its copy of the record only once it holds the file: the
  // last save to reach the disk always carries every change made before it started writing.
  std::lock_guard file(file_lock_);
  std::string content;
  {
    std::shared_lock record(record_lock_);
    content = xor_base64_encode(encrypted_app_data_to_json(record_));
  }
  if (auto written = write_private_file(path, content); !written) {
    return fail(AppError::message("写入加密文件失败: " + written.error()));
  }
  log_debug(log_target, "Encrypted app data saved", {{"path", path_debug_text(path)}});
  return {};
}

bool AppDataStore::loaded() const {
  std::shared_lock flag(loaded_lock_);
  return loaded_;
}

EncryptedAppData AppDataStore::record() const {
  std::shared_lock record(record_lock_);
  return record_;
}

std::optional<AuthCredentials> AppDataStore::credentials() const {
  std::shared_lock record(record_lock_);
  return record_.credentials;
}

void AppDataStore::set_credentials(std::optional<AuthCredentials> credentials) {
  std::unique_lock record(record_lock_);
  record_.credentials = std::move(credentials);
}

StateFileContent AppDataStore::state() const {
  std::shared_lock record(record_lock_);
  return record_.state;
}

bool AppDataStore::change_state(const std::function<bool(StateFileContent&)>& change) {
  std::unique_lock record(record_lock_);
  return change(record_.state);
}

UtcTime AppDataStore::now() const { return clock_.now(); }

std::optional<std::string> AppDataStore::metadata_value(std::string_view key) const {
  std::shared_lock record(record_lock_);
  const auto found = record_.state.metadata.find(std::string(key));
  if (found == record_.state.metadata.end()) return std::nullopt;
  return found->second;
}

void AppDataStore::set_metadata_value(std::string_view key, std::string_view value) {
  const UtcTime now = clock_.now();
  std::unique_lock record(record_lock_);
  record_.state.metadata.insert_or_assign(std::string(key), std::string(value));
  record_.state.updated_at = now;
}

AppDataStore& app_data_store() {
  static AppDataStore store;
  return store;
}

Result<void> load_encrypted_app_data() { return app_data_store().load(); }

Result<void> save_encrypted_app_data() { return app_data_store().save(); }

}  // namespace pelio
