#include "config/settings/settings_manager.h"

#include <mutex>

#include "config/settings/settings_yaml.h"
#include "config/settings/validation.h"
#include "utils/atomic_file.h"
#include "utils/clock.h"
#include "utils/file.h"
#include "utils/io_error.h"
#include "utils/log.h"
#include "utils/private_file.h"
#include "utils/runtime.h"
#include "utils/utf8.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "pelio_lib::config::settings";
// The settings name the hosts the user reaches without the proxy (the bypass list), the ports of
// the core and its controller, and where the window was: the account's own business, like every
// other file of the data folder.
constexpr fs::perms file_mode = private_file_mode;

// Held from the start of a load or save to its end, and by update_settings across its load,
// change and save: settings writes of this process never interleave, and a change made between
// one command's load and its save cannot be overwritten by that save. Recursive because an
// update runs a load and a save inside its own hold.
std::recursive_mutex& settings_files_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// The whole file, or the system's description of why it cannot be read.
TextResult<std::string> read_whole_file(const fs::path& path) {
  return Runtime::instance().run_blocking([&] { return read_file_bytes(path); });
}

// "settings.yaml.corrupt-20250131T081542Z", with "-2", "-3" ... when that name is taken.
fs::path corrupt_file_name(const fs::path& settings_path) {
  return corrupt_copy_path(settings_path, system_clock_source().now());
}

}  // namespace

SettingsManager::SettingsManager(fs::path config_dir)
    : settings_path_(config_dir / "settings.yaml"), backup_path_(config_dir / "settings.yaml.bak") {}

Result<SettingsManager> SettingsManager::create() {
  auto folder = get_config_dir();
  if (!folder) {
    // A refused folder (a link, another account's): the store checks its folder itself before
    // every read and write, so nothing is read from it, and its refusal is the error of the
    // write ("Failed to create config directory: Refused folder ...").
    auto formed = unchecked_app_data_dir();
    if (!formed) return fail(std::move(folder.error()));
    return SettingsManager(std::move(*formed));
  }
  return SettingsManager(std::move(*folder));
}

UserSettings SettingsManager::settings() const {
  std::shared_lock lock(*lock_);
  return settings_;
}

void SettingsManager::store(const UserSettings& settings) {
  std::unique_lock lock(*lock_);
  settings_ = settings;
}

Result<UserSettings> read_settings_file(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return fail(AppError::config_text(path_to_text(path) + ": " + text.error()));
  if (!check_utf8(*text)) {
    return fail(AppError::config_text(path_to_text(path) + ": stream did not contain valid UTF-8"));
  }
  auto settings = read_user_settings_yaml(*text);
  if (!settings) return fail(AppError::config_data(std::move(settings.error())));
  if (auto valid = validate_user_settings(*settings); !valid) return fail(std::move(valid.error()));
  return std::move(*settings);
}

Result<UserSettings> SettingsManager::load_settings() {
  std::lock_guard files(settings_files_mutex());
  // Nothing is read from a folder that is not the account's own: the defaults, whose write then
  // fails with the refusal.
  const bool own_folder = check_private_folder(settings_path_.parent_path()).has_value();
  const bool main_exists = own_folder && entry_exists(settings_path_);
  if (main_exists) {
    auto main = read_settings_file(settings_path_);
    if (main) {
      store(*main);
      return main;
    }
    log_warn(log_target, "Failed to load settings from main file: " + main.error().message_text());
    if (entry_exists(backup_path_)) {
      auto backup = read_settings_file(backup_path_);
      if (backup) {
        log_info(log_target, "Loaded settings from backup file");
        store(*backup);
        (void)write_settings_yaml(*backup);  // the backup is what counts; the repair may fail quietly
        return backup;
      }
      log_warn(log_target, "Failed to load settings from backup: " + backup.error().message_text());
    }
  }
  UserSettings defaults = default_user_settings();
  store(defaults);
  if (main_exists) {
    // Nothing usable is left of the user's settings but the bad file: keep it for them rather
    // than writing the defaults over it. If it cannot be moved, it is not overwritten either.
    const fs::path aside = corrupt_file_name(settings_path_);
    std::error_code error;
    fs::rename(settings_path_, aside, error);
    if (error) {
      log_error(log_target, "Cannot move unusable settings file aside, leaving it in place: " + io_error_text(error));
      return defaults;
    }
    log_warn(log_target, "Unusable settings file moved to " + path_to_text(aside) + "; using defaults");
    keep_newest_corrupt_copies(settings_path_);
  }
  if (auto written = write_settings_yaml(defaults); !written) return fail(std::move(written.error()));
  return defaults;
}

Result<void> SettingsManager::save_settings_to_disk(const UserSettings& settings) {
  if (auto valid = validate_user_settings(settings); !valid) return valid;
  std::lock_guard files(settings_files_mutex());
  // A refused folder gets no backup either; the write below fails with the refusal.
  if (check_private_folder(settings_path_.parent_path()) && entry_exists(settings_path_)) {
    // A failed backup copy does not stop the save.
    if (auto previous = read_whole_file(settings_path_)) {
      (void)Runtime::instance().run_blocking([&] { return write_file_atomic(backup_path_, *previous, file_mode); });
    }
  }
  if (auto written = write_settings_yaml(settings); !written) return written;
  store(settings);
  log_info(log_target, "Settings saved successfully");
  return {};
}

Result<void> SettingsManager::write_settings_yaml(const UserSettings& settings) {
  std::lock_guard files(settings_files_mutex());
  // Made and checked from the data folder down, as every folder of the client's: a link or
  // another account's folder on the way is refused, never written through.
  auto created = Runtime::instance().run_blocking([&] { return create_private_folder(settings_path_.parent_path()); });
  if (!created) return fail(AppError::message("Failed to create config directory: " + created.error()));
  auto text = write_user_settings_yaml(settings);
  if (!text) return fail(AppError::message("Failed to serialize settings: " + text.error()));
  auto written = Runtime::instance().run_blocking([&] { return write_file_atomic(settings_path_, *text, file_mode); });
  if (!written) return fail(AppError::message("Failed to write settings file: " + written.error()));
  return {};
}

Result<UserSettings> SettingsManager::update_settings(const SettingsPatch& patch) {
  std::lock_guard files(settings_files_mutex());
  if (auto loaded = load_settings(); !loaded) return fail(std::move(loaded.error()));
  UserSettings updated = settings();
  apply_settings_patch(updated, patch);
  if (auto valid = validate_user_settings(updated); !valid) return fail(std::move(valid.error()));
  if (auto saved = save_settings_to_disk(updated); !saved) return fail(std::move(saved.error()));
  return updated;
}

Result<SettingsManager> get_settings_manager() {
  auto manager = SettingsManager::create();
  if (!manager) return fail(AppError::message(manager.error().message_text()));
  return manager;
}

Result<UserSettings> read_settings() {
  auto manager = get_settings_manager();
  if (!manager) return fail(std::move(manager.error()));
  auto loaded = manager->load_settings();
  if (!loaded) return fail(AppError::message(loaded.error().message_text()));
  return loaded;
}

}  // namespace pelio
