#pragma once
// The user's own edits of the subscription's routing rules, kept in custom_rules.json in the
// data folder: rules to put first, rules to add before the catch-all rule, and patterns of
// subscription rules to remove. A missing file means no edits.

#include <filesystem>
#include <string>
#include <vector>

#include "utils/app_error.h"
#include "utils/json_strict.h"

namespace pelio {

struct CustomRules {
  std::vector<std::string> prepend;  // before every rule of the subscription, in order
  std::vector<std::string> append;   // directly before the first "MATCH," rule, or at the end
  std::vector<std::string> delete_;  // key "delete": a rule containing one of these is removed
  bool operator==(const CustomRules&) const = default;
};

// The data folder joined with "custom_rules.json"; E3003 carrying the data-folder error's text.
Result<std::filesystem::path> custom_rules_path();

// The record from a JSON value (the file's, or a command argument): `prepend` and `append`
// required, `delete` optional, no list may be null, unknown keys skipped.
TextResult<CustomRules> read_custom_rules(const JsonNode& node);

// Why `rules` cannot go into the core's configuration, or nothing. The core splits a rule at its
// commas and reads one rule a line, so each prepend and append entry must be exactly
// TYPE,PAYLOAD,POLICY (MATCH,POLICY for the catch-all) with no field blank and no line break or
// other control character anywhere; a delete pattern may not be blank (it would match every rule).
TextResult<void> check_custom_rules(const CustomRules& rules);

// The file's text read strictly (no repeated key, nothing after the value), then read_custom_rules.
TextResult<CustomRules> parse_custom_rules(std::string_view text);

// The saved edits; the default record (three empty lists) when there is no file. E3003
// "Failed to read custom rules: " or "Failed to parse custom rules: " with the reason.
Result<CustomRules> load_custom_rules();

// The file's written form: pretty JSON, keys in the order prepend, append, delete, two spaces per
// level, "[]" for an empty list, no line feed at the end.
std::string custom_rules_to_text(const CustomRules& rules);

// Writes the file atomically into the existing data folder. E3003 "Failed to save custom
// rules: " with the reason.
Result<void> write_custom_rules_file(const CustomRules& rules);

}  // namespace pelio
