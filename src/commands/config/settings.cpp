// The settings commands of the web UI: read, export, reset, window state, import, whole-record
// save and patch. Failures of the store reach the page as E3003 carrying the store error's text.

#include <nlohmann/json.hpp>

#include "config/settings/settings_json.h"
#include "config/settings/settings_manager.h"
#include "lib/command.h"

namespace pelio {
namespace {

// The store's error, whatever its code, as the general failure with its text.
std::unexpected<std::string> reject_as_message(const AppError& error) {
  return reject(AppError::message(error.message_text()));
}

CommandResult get_settings(const CommandCall&) {
  auto settings = read_settings();
  if (!settings) return reject(settings.error());
  return to_json(*settings);
}

CommandResult export_settings(const CommandCall&) {
  auto settings = read_settings();
  if (!settings) return reject(settings.error());
  auto text = export_settings_text(*settings);
  if (!text) return reject(AppError::message("Failed to serialize settings: " + text.error()));
  return Json(*text);
}

CommandResult reset_settings(const CommandCall&) {
  auto manager = get_settings_manager();
  if (!manager) return reject(manager.error());
  const UserSettings defaults = default_user_settings();
  if (auto saved = manager->save_settings_to_disk(defaults); !saved) return reject_as_message(saved.error());
  return to_json(defaults);
}

CommandResult get_window_state(const CommandCall&) {
  auto settings = read_settings();
  if (!settings) return reject(settings.error());
  return to_json(settings->ui.window_state);
}

CommandResult save_window_state(const CommandCall& call) {
  auto state = window_state_from_json(call.args.at("state"));
  if (!state) return reject_args(call, "state", state.error());
  auto manager = get_settings_manager();
  if (!manager) return reject(manager.error());
  // Load, replace the window state whole, save: a patch of just that key does exactly this,
  // under the store's lock.
  SettingsPatch patch;
  patch.ui.emplace().window_state = *state;
  if (auto updated = manager->update_settings(patch); !updated) return reject_as_message(updated.error());
  return Json(nullptr);
}

CommandResult import_settings(const CommandCall& call) {
  auto settings = user_settings_from_json_text(call.args.at("json").get_ref<const std::string&>());
  if (!settings) return reject(AppError::message("Failed to parse settings: " + settings.error()));
  auto manager = get_settings_manager();
  if (!manager) return reject(manager.error());
  if (auto saved = manager->save_settings_to_disk(*settings); !saved) return reject_as_message(saved.error());
  return to_json(*settings);
}

CommandResult save_settings(const CommandCall& call) {
  auto settings = user_settings_from_json(call.args.at("settings"));
  if (!settings) return reject_args(call, "settings", settings.error());
  auto manager = get_settings_manager();
  if (!manager) return reject(manager.error());
  if (auto saved = manager->save_settings_to_disk(*settings); !saved) return reject_as_message(saved.error());
  return Json(nullptr);
}

CommandResult patch_settings(const CommandCall& call) {
  auto patch = settings_patch_from_json(call.args.at("patch"));
  if (!patch) return reject_args(call, "patch", patch.error());
  auto manager = get_settings_manager();
  if (!manager) return reject(manager.error());
  // The update loads the stored settings itself (with the store's fallbacks) under the store's
  // lock, and applies the patch to them.
  auto updated = manager->update_settings(*patch);
  if (!updated) return reject_as_message(updated.error());
  return to_json(*updated);
}

constexpr ArgSpec state_args[] = {{"state", ArgType::Any}};
constexpr ArgSpec json_args[] = {{"json", ArgType::String}};
constexpr ArgSpec settings_args[] = {{"settings", ArgType::Any}};
constexpr ArgSpec patch_args[] = {{"patch", ArgType::Any}};

constexpr CommandEntry entries[] = {
    {"get_settings", get_settings},
    {"export_settings", export_settings},
    {"reset_settings", reset_settings},
    {"get_window_state", get_window_state},
    {"save_window_state", save_window_state, state_args},
    {"import_settings", import_settings, json_args},
    {"save_settings", save_settings, settings_args},
    {"patch_settings", patch_settings, patch_args},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(config_settings){pelio::entries};
