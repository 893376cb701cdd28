#include "auth/encrypted_storage.h"

#include <memory>
#include <mutex>
#include <system_error>

#include "pelio/build_settings.h"
#include "platform/folders.h"
#include "utils/aes_gcm.h"
#include "utils/bytes.h"
#include "utils/debug_text.h"
#include "utils/file.h"
#include "utils/io_error.h"
#include "utils/log.h"
#include "utils/private_file.h"
#include "utils/utf8.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "pelio_lib::auth::encrypted_storage";

// The name, the header and the key are assembled where they are needed (never held readable).
static_assert(build_settings::subscription_file_name.size() == 8, "subscription_file_name: 8 characters");
static_assert(build_settings::subscription_header.size() == 4, "subscription_header: 4 bytes as hex");
static_assert(build_settings::subscription_key.size() == 32, "subscription_key: 32 bytes as hex");
static_assert(build_settings::subscription_nonce.size() == 24, "subscription_nonce: 12 bytes as hex");

std::string setting_bytes(std::string_view hex) { return hex_decode(hex).value(); }

std::mutex& subscription_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool has_legacy_header(std::string_view content) {
  const std::string header = build_settings::subscription_header.assemble();
  return content.size() >= header.size() && content.substr(0, header.size()) == header;
}

// The old encrypted form to its plaintext bytes (not yet checked as UTF-8).
Result<std::string> decrypt_legacy_subscription(std::string_view content) {
  if (!has_legacy_header(content)) return fail(AppError::message("无效的加密文件格式"));
  const std::string key = build_settings::subscription_key.assemble();
  const std::string nonce = setting_bytes(build_settings::subscription_nonce);
  auto plain = aes256gcm_open(key, nonce, content.substr(4));
  if (!plain) {
    const bool cipher = plain.error().kind == AesGcmError::Kind::Cipher;
    return fail(AppError::message((cipher ? "加密密钥无效: " : "解密失败: ") + plain.error().text));
  }
  return std::move(*plain);
}

Result<void> check_subscription_text(std::string_view text) {
  if (auto valid = check_utf8(text); !valid) return fail(AppError::message("订阅内容编码错误: " + valid.error().text()));
  return {};
}

}  // namespace

fs::path subscription_file_path() {
  const std::string name = build_settings::subscription_file_name.assemble();
  if (auto folder = unchecked_app_data_dir()) return *folder / name;
  if (auto base = platform::user_data_folder()) return *base / std::string(build_settings::product_name) / name;
  return fs::path(".") / name;
}

namespace {

// Where the file is read and written: in the data folder only once that is checked (a refused
// one gives its refusal, and no other place stands in for it); the other places only where no
// data folder can be formed at all.
Result<fs::path> subscription_file_place() {
  if (auto usable = data_folder_not_refused(); !usable) return fail(std::move(usable.error()));
  return subscription_file_path();
}

}  // namespace

Result<std::optional<std::string>> load_subscription_file() {
  auto place = subscription_file_place();
  if (!place) return fail(AppError::message("读取订阅失败: " + place.error().message_text()));
  const fs::path& path = *place;
  log_debug(log_target, "Loading subscription from: " + path_debug_text(path));
  std::lock_guard lock(subscription_file_mutex());
  // Only the account's own file is its subscription: what another account left in a folder that
  // was open is no file.
  OwnFileRead read = read_own_file(path);
  if (read.absent()) return std::optional<std::string>{};
  if (read.found != OwnFileRead::Found::Content) return fail(AppError::message("读取订阅失败: " + read.text));
  if (!has_legacy_header(read.text)) {
    if (auto valid = check_subscription_text(read.text); !valid) return fail(std::move(valid.error()));
    return std::optional<std::string>(std::move(read.text));
  }
  log_debug(log_target, "Converting encrypted subscription to plaintext");
  auto plain = decrypt_legacy_subscription(read.text);
  if (!plain) return fail(std::move(plain.error()));
  if (auto valid = check_subscription_text(*plain); !valid) return fail(std::move(valid.error()));
  if (auto written = write_private_file(path, *plain); !written) {
    return fail(AppError::message("转换订阅文件失败: " + written.error()));
  }
  return std::optional<std::string>(std::move(*plain));
}

bool subscription_file_exists() {
  auto place = subscription_file_place();
  return place && own_file_exists(*place);
}

Result<void> save_subscription_file(std::string_view text) {
  auto place = subscription_file_place();
  if (!place) return fail(AppError::message("创建目录失败: " + place.error().message_text()));
  const fs::path& path = *place;
  std::lock_guard lock(subscription_file_mutex());
  if (auto made = create_private_folder(path.parent_path()); !made) {
    return fail(AppError::message("创建目录失败: " + made.error()));
  }
  if (auto written = write_private_file(path, text); !written) {
    return fail(AppError::message("保存订阅失败: " + written.error()));
  }
  return {};
}

Result<void> remove_subscription_file() {
  // A refused data folder holds nothing of the client's to remove.
  auto place = subscription_file_place();
  if (!place) return {};
  const fs::path& path = *place;
  std::lock_guard lock(subscription_file_mutex());
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) return {};
  // Only a file is ours to remove: a folder standing at the path (even an empty one) stays.
  if (fs::is_directory(fs::symlink_status(path, error))) error = std::make_error_code(std::errc::is_a_directory);
  if (!error) fs::remove(path, error);
  if (error) return fail(AppError::message("删除订阅失败: " + io_error_text(error)));
  return {};
}

}  // namespace pelio
