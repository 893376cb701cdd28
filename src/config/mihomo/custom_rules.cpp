/*
 * Loads, checks and writes the user's rule edits as JSON. Loading goes from the path through a
 * size-limited UTF-8 read and the strict parser into a CustomRules record; writing turns the
 * record back into text and stores it with private file mode. The content check stands apart:
 * neither loading nor writing runs it, so a caller that needs entries fit for the core calls
 * check_custom_rules itself.
 */
#include "config/mihomo/custom_rules.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/mihomo/config_files.h"
#include "utils/file.h"
#include "utils/json_text.h"

namespace pelio {

Result<std::filesystem::path> custom_rules_path() {
  auto folder = get_app_data_dir();
  if (!folder) return fail(AppError::message(folder.error().message_text()));
  return *folder / "custom_rules.json";
}

TextResult<CustomRules> read_custom_rules(const JsonNode& node) {
  CustomRules rules;
  // The JSON key is "delete"; the member has an underscore because delete is a C++ keyword.
  const JsonField fields[] = {
      {"prepend", {}, true, json_into(rules.prepend)},
      {"append", {}, true, json_into(rules.append)},
      {"delete", {}, false, json_into(rules.delete_)},
  };
  if (auto read = read_json_record(node, "struct CustomRules", fields); !read) return std::unexpected(read.error());
  return rules;
}

namespace {

// C0 controls, DEL, and the Unicode line breaks NEL, LS and PS (in UTF-8).
bool has_line_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte such as 0xe4 would be negative, fall below 0x20 and make every
    // non-ASCII name look like a control character.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // NEL is the two bytes C2 85. The index test keeps a sequence cut off at the end from being
    // read past the text.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return true;
    if (byte == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last == 0xa8 || last == 0xa9) return true;
    }
  }
  return false;
}

// An empty text is blank too. Only spaces count here; a text of tabs is caught by
// has_line_or_control instead.
bool blank(std::string_view text) { return text.find_first_not_of(' ') == std::string_view::npos; }

bool is_type_name(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Keeps empty fields, so "A,,B" gives "A", "" and "B", and a trailing comma adds an empty last
// field. The result has at least one field even for an empty text, which is why rule_problem may
// call front() unchecked.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t comma = text.find(','); comma != std::string_view::npos; comma = text.find(',', start)) {
    fields.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  fields.push_back(text.substr(start));
  return fields;
}

// What is wrong with one prepend or append entry, or an empty text.
std::string rule_problem(std::string_view rule) {
  if (has_line_or_control(rule)) return "contains a line break or control character";
  const auto fields = split_fields(rule);
  if (fields.front() == "MATCH") {
    if (fields.size() != 2) return "a MATCH rule is MATCH,POLICY";
    if (blank(fields[1])) return "the policy is blank";
    return {};
  }
  if (fields.size() != 3) return "a rule is TYPE,PAYLOAD,POLICY (a comma inside a field is not allowed)";
  if (!is_type_name(fields[0])) return "the rule type is not a type name";
  if (blank(fields[1])) return "the payload is blank";
  if (blank(fields[2])) return "the policy is blank";
  return {};
}

}  // namespace

// Stops at the first problem, in the order prepend, append, delete, and names the entry by its
// zero-based index, as in "append[0]: the policy is blank".
TextResult<void> check_custom_rules(const CustomRules& rules) {
  const auto check_list = [](std::string_view list, const std::vector<std::string>& entries) -> TextResult<void> {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (auto problem = rule_problem(entries[i]); !problem.empty()) {
        return std::unexpected(std::string(list) + "[" + std::to_string(i) + "]: " + problem);
      }
    }
    return {};
  };
  if (auto checked = check_list("prepend", rules.prepend); !checked) return checked;
  if (auto checked = check_list("append", rules.append); !checked) return checked;
  for (std::size_t i = 0; i < rules.delete_.size(); ++i) {
    const std::string& pattern = rules.delete_[i];
    if (blank(pattern)) return std::unexpected("delete[" + std::to_string(i) + "]: a blank pattern would remove every rule");
    if (has_line_or_control(pattern)) {
      return std::unexpected("delete[" + std::to_string(i) + "]: contains a line break or control character");
    }
  }
  return {};
}

TextResult<CustomRules> parse_custom_rules(std::string_view text) {
  auto document = parse_json_document(text);
  if (!document) return std::unexpected(document.error());
  return read_custom_rules(document->node());
}

Result<CustomRules> load_custom_rules() {
  auto path = custom_rules_path();
  if (!path) return fail(std::move(path.error()));
  // Written 0644 by earlier versions: the user's own file is closed to others as it is met.
  OwnFileRead read = read_utf8_config_file(*path, {.max_bytes = max_config_file_bytes, .narrow = true});
  if (read.absent()) return CustomRules{};
  // Anything found but not readable is an error, not an empty record. Otherwise a caller could
  // take it for "no edits" and save over the user's rules.
  if (read.found != OwnFileRead::Found::Content) return fail(AppError::message("Failed to read custom rules: " + read.text));
  auto rules = parse_custom_rules(read.text);
  if (!rules) return fail(AppError::message("Failed to parse custom rules: " + rules.error()));
  return std::move(*rules);
}

std::string custom_rules_to_text(const CustomRules& rules) {
  Json object = Json::object();
  object["prepend"] = rules.prepend;
  object["append"] = rules.append;
  object["delete"] = rules.delete_;
  return json_to_pretty_text(object);
}

Result<void> write_custom_rules_file(const CustomRules& rules) {
  auto path = custom_rules_path();
  if (!path) return fail(std::move(path.error()));
  if (auto written = write_text_file(*path, custom_rules_to_text(rules), private_file_mode); !written) {
    return fail(AppError::message("Failed to save custom rules: " + written.error()));
  }
  return {};
}

}  // namespace pelio
