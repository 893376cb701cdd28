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

using Found = OwnFileRead::Found;

// A settings file as read_own_file finds it. The folder may have been open to other accounts
// before it was narrowed, so a file another account left there (or a link, a device, a pipe) is
// not the user's: it is told once, naming the path and why, and never read, copied or moved; the
// store's own write, a rename within the account's folder, replaces it.
OwnFileRead read_checked_file(const fs::path& path) {
  return Runtime::instance().run_blocking([&] { return read_own_file(path); });
}

// The record in a file's bytes, or why there is none.
Result<UserSettings> settings_from(const fs::path& path, const OwnFileRead& read) {
  if (read.found != Found::Content) return fail(AppError::config_text(path_to_text(path) + ": " + read.text));
  if (!check_utf8(read.text)) {
    return fail(AppError::config_text(path_to_text(path) + ": stream did not contain valid UTF-8"));
  }
  auto settings = read_user_settings_yaml(read.text);
  if (!settings) return fail(AppError::config_data(std::move(settings.error())));
  if (auto valid = validate_user_settings(*settings); !valid) return fail(std::move(valid.error()));
  return std::move(*settings);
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
  return settings_from(path, Runtime::instance().run_blocking([&] { return read_own_file(path); }));
}

Result<UserSettings> SettingsManager::load_settings() {
  std::lock_guard files(settings_files_mutex());
  // Nothing is read from a folder that is not the account's own: the defaults, whose write then
  // fails with the refusal.
  const bool own_folder = check_private_folder(settings_path_.parent_path()).has_value();
  const OwnFileRead main_file = own_folder ? read_checked_file(settings_path_) : OwnFileRead{};
  // Only the account's own file is the user's to fall back from and to keep aside; a refused one
  // is left to the write below.
  const bool main_exists = main_file.found == Found::Content || main_file.found == Found::Unreadable;
  if (main_file.found != Found::Nothing) {
    if (main_exists) {
      auto main = settings_from(settings_path_, main_file);
      if (main) {
        store(*main);
        return main;
      }
      log_warn(log_target, "Failed to load settings from main file: " + main.error().message_text());
    }
    if (const OwnFileRead backup_file = read_checked_file(backup_path_);
        backup_file.found == Found::Content || backup_file.found == Found::Unreadable) {
      auto backup = settings_from(backup_path_, backup_file);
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
  // A refused folder gets no backup either; the write below fails with the refusal. A failed
  // backup copy does not stop the save.
  if (check_private_folder(settings_path_.parent_path())) {
    if (const OwnFileRead previous = read_checked_file(settings_path_); previous.found == Found::Content) {
      (void)Runtime::instance().run_blocking([&] { return write_file_atomic(backup_path_, previous.text, file_mode); });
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
