#include "config/settings/settings_json.h"

#include <nlohmann/json.hpp>

namespace pelio {

// The record readers are found by the shared reader's templates (std::optional<Section> of a
// patch) through argument-dependent lookup, so they live in this namespace, not an anonymous one.
template <typename Record>
  requires is_settings_record_v<Record> || is_settings_patch_v<Record>
JsonReadResult json_read_into(const JsonNode& node, Record& out);

namespace {

Json field_json(const std::string& value) { return value; }
Json field_json(bool value) { return value; }
Json field_json(std::uint8_t value) { return value; }
Json field_json(std::uint16_t value) { return value; }
Json field_json(std::uint32_t value) { return value; }
Json field_json(const std::optional<std::int32_t>& value) { return value ? Json(*value) : Json(nullptr); }
Json field_json(const std::vector<std::string>& value) {
  Json list = Json::array();
  for (const auto& item : value) list.push_back(item);
  return list;
}

template <typename Record>
  requires is_settings_record_v<Record>
Json field_json(const Record& record) {
  Json object = Json::object();
  visit_fields([&](std::string_view name, const auto& field) { object[std::string(name)] = field_json(field); }, record);
  return object;
}

template <typename Record>
TextResult<Record> read_record(const JsonNode& node) {
  Record record{};
  if (auto read = json_read_into(node, record); !read) return std::unexpected(std::move(read.error()));
  return record;
}

}  // namespace

// A record starts from its defaults (a patch from "nothing changes") and takes the members given.
// The array form may be short for a record (the rest stay defaults) but must be complete for a
// patch, whose fields are therefore all required in that form.
template <typename Record>
  requires is_settings_record_v<Record> || is_settings_patch_v<Record>
JsonReadResult json_read_into(const JsonNode& node, Record& out) {
  Record record{};
  std::vector<JsonField> fields;
  const bool complete_array = is_settings_patch_v<Record> && node.is_array();
  visit_fields(
      [&](std::string_view name, auto& field) {
        fields.push_back(JsonField{name, {}, complete_array, [&field](const JsonNode& value) {
                                     return json_read_into(value, field);
                                   }});
      },
      record);
  const std::string expecting = "struct " + std::string(RecordName<Record>::value);
  if (auto read = read_json_record(node, expecting, fields, {.allow_array = true}); !read) return read;
  out = std::move(record);
  return {};
}

Json to_json(const UserSettings& settings) { return field_json(settings); }
Json to_json(const WindowState& state) { return field_json(state); }

TextResult<std::string> export_settings_text(const UserSettings& settings) {
  try {
    return to_json(settings).dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

TextResult<UserSettings> user_settings_from_json(const Json& value) { return read_record<UserSettings>(JsonNode(value)); }
TextResult<WindowState> window_state_from_json(const Json& value) { return read_record<WindowState>(JsonNode(value)); }
TextResult<SettingsPatch> settings_patch_from_json(const Json& value) {
  return read_record<SettingsPatch>(JsonNode(value));
}

TextResult<UserSettings> user_settings_from_json_text(std::string_view text) {
  auto document = parse_json_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_record<UserSettings>(document->node());
}

}  // namespace pelio
