#pragma once
// The settings file's form: `UserSettings` read from YAML and written as YAML.
//
// Reading follows the settings' own scalar rules, narrower than YAML's: flags are only
// true/True/TRUE/false/False/FALSE written plain, integers only plain decimal (optional +) or
// 0x/0o/0b digits within the field's width, `x` and `y` absent for an empty value or a plain
// ~/null/Null/NULL; a text field takes any scalar's text as written. Unknown keys are skipped,
// missing ones take their defaults, a key twice in one mapping fails the read.

#include <string>
#include <string_view>

#include "config/settings/user_settings.h"
#include "utils/app_error.h"

namespace pelio {

// A text with no document (empty, or only comments) reads as the default record. The error text
// names the field and ends with the line and column of the problem.
TextResult<UserSettings> read_user_settings_yaml(std::string_view text);

// Block mappings indented by two spaces, keys in declaration order, every field written, absent
// x/y as null, lists as "- " items at their key's indentation ([] when empty), texts quoted only
// where they would read back as something else; ends with a line break.
TextResult<std::string> write_user_settings_yaml(const UserSettings& settings);

}  // namespace pelio
