#include "config/mihomo/custom_rules.h"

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
  const JsonField fields[] = {
      {"prepend", {}, true, json_into(rules.prepend)},
      {"append", {}, true, json_into(rules.append)},
      {"delete", {}, false, json_into(rules.delete_)},
  };
  if (auto read = read_json_record(node, "struct CustomRules", fields); !read) return std::unexpected(read.error());
  return rules;
}

TextResult<CustomRules> parse_custom_rules(std::string_view text) {
  auto document = parse_json_document(text);
  if (!document) return std::unexpected(document.error());
  return read_custom_rules(document->node());
}

Result<CustomRules> load_custom_rules() {
  auto path = custom_rules_path();
  if (!path) return fail(std::move(path.error()));
  if (!path_exists(*path)) return CustomRules{};
  auto text = read_utf8_file(*path);
  if (!text) return fail(AppError::message("Failed to read custom rules: " + text.error()));
  auto rules = parse_custom_rules(*text);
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
  if (auto written = write_text_file(*path, custom_rules_to_text(rules), shared_file_mode); !written) {
    return fail(AppError::message("Failed to save custom rules: " + written.error()));
  }
  return {};
}

}  // namespace pelio
