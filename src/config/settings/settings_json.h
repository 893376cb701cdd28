#pragma once
// The settings' JSON forms: the object sent to the web UI, the export text, and the readers of
// records and patches given as JSON (command arguments already parsed, or imported text).
//
// A record may be an object (keys in any order, unknown ones skipped, missing ones defaulted) or
// an array of its field values in key order (missing trailing values defaulted). Only `x` and
// `y` take null. A patch's keys are all optional and null means absent; its array form must
// have exactly as many values as it has keys. Errors name the field and what it takes.

#include <string>
#include <string_view>

#include "config/settings/settings_patch.h"
#include "config/settings/user_settings.h"
#include "utils/app_error.h"
#include "utils/json_strict.h"

namespace pelio {

Json to_json(const UserSettings& settings);
Json to_json(const WindowState& state);

// The export text: the JSON form indented by two spaces, no line break at the end.
TextResult<std::string> export_settings_text(const UserSettings& settings);

TextResult<UserSettings> user_settings_from_json(const Json& value);
TextResult<WindowState> window_state_from_json(const Json& value);
TextResult<SettingsPatch> settings_patch_from_json(const Json& value);

// Reads JSON text (white space around the value allowed; anything else after it, a byte-order
// mark, or a key twice in one object refused). Errors end with the line and column.
TextResult<UserSettings> user_settings_from_json_text(std::string_view text);

}  // namespace pelio
