#pragma once
// The settings store: `settings.yaml` in the configuration folder, with `settings.yaml.bak`
// beside it holding the file as it was before the last save.
//
// A store is short-lived: each command obtains one (get_settings_manager), loads or saves through
// it and drops it; the file is the only shared copy. Loading falls back from the main file to the
// backup and then to the defaults, and repairs the main file from what it fell back to. Every
// record read or saved is validated; every save copies the old file to the backup first.
//
// The folder is checked before every read and write, as every folder of the client's
// (utils/private_file.h): one that is a link or another account's is neither read nor written;
// a load gives the defaults and fails with the refusal, as a save does. In the account's own
// folder only a regular file of the account's is read, copied into the backup or moved aside
// (utils/private_file.h, read_own_file): one another account left there while the folder was
// open to others, or a link, a device or a pipe, is refused with a WARN naming it and counts as
// no file; the store's own write replaces it.
//
// All writes are atomic (a reader or a crash sees the old file or the new one, never a part),
// and every load, update and save of this process runs under one process-wide lock, so two
// commands that change the settings at the same time both keep their change.

#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "config/settings/settings_patch.h"
#include "config/settings/user_settings.h"
#include "utils/app_error.h"

namespace pelio {

class SettingsManager {
 public:
  // Paths from the configuration folder (its error is returned unchanged; a refused folder is
  // taken, since the store checks it itself); the in-memory record starts as the defaults.
  // Nothing is read or written.
  static Result<SettingsManager> create();
  // A store on a given folder (tests, and callers that already know the folder).
  explicit SettingsManager(std::filesystem::path config_dir);

  SettingsManager(SettingsManager&&) noexcept = default;
  SettingsManager& operator=(SettingsManager&&) noexcept = default;

  const std::filesystem::path& settings_path() const { return settings_path_; }
  const std::filesystem::path& backup_path() const { return backup_path_; }

  // A copy of the store's in-memory record.
  UserSettings settings() const;

  // Main file, else backup (rewriting the main file from it), else defaults (written to the main
  // file). A main file that cannot be used while no backup can either is first moved aside as
  // settings.yaml.corrupt-<UTC time>, so the user's settings are never silently lost. Fails only
  // when the defaults cannot be written (E3003 of write_settings_yaml).
  Result<UserSettings> load_settings();

  // Validate (E5002, nothing touched), copy the current file to the backup, write the record.
  Result<void> save_settings_to_disk(const UserSettings& settings);

  // Creates the folder (owner-only, checked from the data folder down) and writes the record in
  // the file form (owner-only). E3003 with "Failed to create config directory: " (followed by the
  // refusal of a planted folder), "Failed to serialize settings: " or "Failed to write settings
  // file: ".
  Result<void> write_settings_yaml(const UserSettings& settings);

  // Applies the patch to the settings on disk (loaded again under the lock, so a change saved by
  // another command since this store's load is kept), validates and saves; returns the new record.
  Result<UserSettings> update_settings(const SettingsPatch& patch);

 private:
  void store(const UserSettings& settings);
  void move_aside_unusable_file();

  std::filesystem::path settings_path_;
  std::filesystem::path backup_path_;
  std::unique_ptr<std::shared_mutex> lock_ = std::make_unique<std::shared_mutex>();
  UserSettings settings_;
};

// A new store; E3003 carrying the configuration-folder error's text when there is no folder.
Result<SettingsManager> get_settings_manager();

// Reads and validates one settings file, only when it is a regular file of this account
// (read_own_file): E5003 "<path>: <system error>" (or "<path>: Refused file <path>: ...") when it
// cannot be read or is not UTF-8, E5001 with the YAML reader's description, E5002 from validation.
Result<UserSettings> read_settings_file(const std::filesystem::path& path);

// The current settings: get_settings_manager, then load_settings (its failure as E3003).
Result<UserSettings> read_settings();

}  // namespace pelio
