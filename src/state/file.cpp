/*
 * Turns the run state into JSON and back, and keeps the list of modifications in the
 * application-data store up to date. The JSON readers fill a local value and assign it at the end,
 * so a failed read leaves the caller's object as it was. The store functions that make changes
 * load first, then change the record in memory, then save. Adding a value or a modification goes
 * on after a failed load, while marking one restored or marking a clean shutdown then does nothing
 * and reports success.
 */
#include "state/file.h"

#include <array>

#include <nlohmann/json.hpp>

#include "platform/process_id.h"
#include "state/encrypted_app_data.h"
#include "utils/json_strict.h"
#include "utils/log.h"
#include "utils/time_text.h"

namespace pelio {
namespace {

// An entry's position is the numeric value of its kind, cast both ways below, so the order must
// match the enumerators of ModificationType::Kind. These texts are also what the file holds:
// renaming one makes records already saved with it unreadable.
constexpr std::array<std::string_view, 6> modification_type_names{
    "system_proxy", "routing_table", "tun_interface", "dns_settings", "firewall_rules", "custom"};
// The one kind that carries its own text, so the writer and the reader both branch on this
// position.
constexpr std::size_t custom_index = 5;

nlohmann::ordered_json time_json(UtcTime time) { return rfc3339_utc(time, rfc3339_auto_digits, true); }

// An unset value is written as null, not left out. Both arms are spelled as JSON values because
// the conditional needs one common type.
template <typename T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Position 1 gives the plain string "routing_table", while a custom type with the text "hosts"
// gives {"custom": "hosts"}.
nlohmann::ordered_json modification_type_json(const ModificationType& type) {
  const auto index = static_cast<std::size_t>(type.kind);
  if (index == custom_index) return nlohmann::ordered_json{{"custom", type.custom}};
  return std::string(modification_type_names[index]);
}

nlohmann::ordered_json modification_json(const ModificationRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["modification_type"] = modification_type_json(record.modification_type);
  out["timestamp"] = time_json(record.timestamp);
  out["original_value"] = optional_json(record.original_value);
  out["modified_value"] = record.modified_value;
  out["description"] = optional_json(record.description);
  out["restored"] = record.restored;
  out["restored_at"] = record.restored_at ? time_json(*record.restored_at) : nlohmann::ordered_json(nullptr);
  return out;
}

// Date-times are read from RFC 3339 text with any offset.
JsonReadResult read_time(const JsonNode& node, UtcTime& out) {
  // The type is checked first because get_ref throws on a JSON value that is not a string. A
  // number is refused here.
  if (!node.json().is_string()) return std::unexpected(node.invalid_type("a formatted date and time string or a unix timestamp"));
  auto parsed = parse_rfc3339(node.json().get_ref<const std::string&>());
  if (!parsed) return std::unexpected(node.fault(parsed.error()));
  out = *parsed;
  return {};
}

// An explicit null clears the time; a malformed one is an error and leaves the old value in place.
JsonReadResult read_optional_time(const JsonNode& node, std::optional<UtcTime>& out) {
  if (node.is_null()) {
    out.reset();
    return {};
  }
  UtcTime time{};
  if (auto read = read_time(node, time); !read) return read;
  out = time;
  return {};
}

JsonReadResult read_metadata(const JsonNode& node, std::map<std::string, std::string>& out) {
  if (!node.is_object()) return std::unexpected(node.invalid_type("a map"));
  std::map<std::string, std::string> map;
  for (const JsonMember& member : node.members()) {
    std::string value;
    if (auto read = json_read_into(member.value, value); !read) return read;
    // Should a key come twice, the later value wins.
    map.insert_or_assign(std::string(member.key), std::move(value));
  }
  out = std::move(map);
  return {};
}

// The match is exact, case included: "dns_settings" gives 3, "DNS_settings" gives nothing.
std::optional<std::size_t> modification_type_index(std::string_view name) {
  for (std::size_t i = 0; i < modification_type_names.size(); ++i) {
    if (modification_type_names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

// Both times come from the same reading of the clock, so a new state has created_at equal to
// updated_at.
StateFileContent new_state_file_content(UtcTime now) {
  StateFileContent state;
  state.created_at = now;
  state.updated_at = now;
  state.pid = platform::current_process_id();
  return state;
}

nlohmann::ordered_json state_file_content_to_json(const StateFileContent& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = state.version;
  out["created_at"] = time_json(state.created_at);
  out["updated_at"] = time_json(state.updated_at);
  out["pid"] = optional_json(state.pid);
  out["clean_shutdown"] = state.clean_shutdown;
  // Set before the loop so that a state with no modifications still writes []. The same goes for
  // metadata below: an empty map must give {}, since read_metadata refuses anything but an object.
  out["modifications"] = nlohmann::ordered_json::array();
  for (const auto& record : state.modifications) out["modifications"].push_back(modification_json(record));
  out["metadata"] = nlohmann::ordered_json::object();
  for (const auto& [key, value] : state.metadata) out["metadata"][key] = value;
  return out;
}

// Accepts a plain name or an object with a single member. "dns_settings" and {"dns_settings":
// null} both give the kind at position 3, and {"custom": "hosts"} gives the custom kind with the
// text "hosts".
TextResult<void> json_read_into(const JsonNode& node, ModificationType& out) {
  const Json& json = node.json();
  if (json.is_string()) {
    const auto& name = json.get_ref<const std::string&>();
    const auto index = modification_type_index(name);
    if (!index) return std::unexpected(node.fault(json_unknown_variant(name, modification_type_names)));
    // A bare "custom" is a known name but lacks the text that belongs to it, so it gets its own
    // error.
    if (*index == custom_index) return std::unexpected(node.fault("invalid type: unit variant, expected newtype variant"));
    out = ModificationType{static_cast<ModificationType::Kind>(*index), {}};
    return {};
  }
  const auto members = node.members();
  // The count must be exactly one: front() below needs a member, and with two it would be unclear
  // which names the kind.
  if (!json.is_object() || members.size() != 1) return std::unexpected(node.invalid_type("enum ModificationType"));
  const JsonMember& member = members.front();
  const auto index = modification_type_index(member.key);
  if (!index) return std::unexpected(member.key_fault(json_unknown_variant(member.key, modification_type_names)));
  // Only the custom kind has a value to read, so for the others anything but null is refused.
  if (*index != custom_index) {
    if (!member.value.is_null()) return std::unexpected(member.value.invalid_type("unit variant"));
    out = ModificationType{static_cast<ModificationType::Kind>(*index), {}};
    return {};
  }
  std::string text;
  if (auto read = json_read_into(member.value, text); !read) return read;
  out = ModificationType{ModificationType::Kind::Custom, std::move(text)};
  return {};
}

TextResult<void> json_read_into(const JsonNode& node, ModificationRecord& out) {
  ModificationRecord record;
  const JsonField fields[] = {
      {"modification_type", {}, true, json_into(record.modification_type)},
      {"timestamp", {}, true, [&](const JsonNode& n) { return read_time(n, record.timestamp); }},
      {"original_value", {}, false, json_into(record.original_value)},
      {"modified_value", {}, true, json_into(record.modified_value)},
      {"description", {}, false, json_into(record.description)},
      {"restored", {}, true, json_into(record.restored)},
      {"restored_at", {}, false, [&](const JsonNode& n) { return read_optional_time(n, record.restored_at); }},
  };
  if (auto read = read_json_record(node, "struct ModificationRecord", fields); !read) return read;
  // Reached only when the whole record was read, so a fault in one field never leaves a
  // half-filled record behind.
  out = std::move(record);
  return {};
}

TextResult<void> json_read_into(const JsonNode& node, StateFileContent& out) {
  StateFileContent state;
  const JsonField fields[] = {
      {"version", {}, true, json_into(state.version)},
      {"created_at", {}, true, [&](const JsonNode& n) { return read_time(n, state.created_at); }},
      {"updated_at", {}, true, [&](const JsonNode& n) { return read_time(n, state.updated_at); }},
      {"pid", {}, false, json_into(state.pid)},
      {"clean_shutdown", {}, true, json_into(state.clean_shutdown)},
      {"modifications", {}, true, json_into(state.modifications)},
      {"metadata", {}, true, [&](const JsonNode& n) { return read_metadata(n, state.metadata); }},
  };
  if (auto read = read_json_record(node, "struct StateFileContent", fields); !read) return read;
  out = std::move(state);
  return {};
}

// A failed load is only logged: the value is still set in memory, and the caller gets the result
// of the save.
Result<void> set_app_data_value(std::string_view key, std::string_view value, AppDataStore& store) {
  if (auto loaded = store.load_for_change(); !loaded) {
    log_warn(encrypted_app_data_log_target, "Failed to ensure loaded: " + loaded.error().message_text());
  }
  store.set_metadata_value(key, value);
  return store.save();
}

// Looks only in memory and starts no load, so until a load has succeeded a value held only in the
// file is not found.
std::optional<std::string> get_app_data_value(std::string_view key, AppDataStore& store) {
  return store.metadata_value(key);
}

// Keeps one entry per modification type, the latest. The original_value of the new entry stays
// unset.
Result<void> record_modification(ModificationType type, std::string value, std::optional<std::string> description,
                                 AppDataStore& store) {
  if (auto loaded = store.load_for_change(); !loaded) {
    log_warn(encrypted_app_data_log_target, "Failed to ensure loaded: " + loaded.error().message_text());
  }
  ModificationRecord record;
  record.modification_type = std::move(type);
  record.timestamp = store.now();
  record.modified_value = std::move(value);
  record.description = std::move(description);
  store.change_state([&record](StateFileContent& state) {
    // Must come before the push: the comparison reads the type from the record about to be moved,
    // and run afterwards it would erase the new entry too. With system_proxy and dns_settings
    // stored, a new system_proxy leaves dns_settings first and the new entry last.
    std::erase_if(state.modifications,
                  [&](const ModificationRecord& old) { return old.modification_type == record.modification_type; });
    state.modifications.push_back(std::move(record));
    // There is something new to undo, so an earlier clean mark no longer holds;
    // mark_clean_shutdown can then set it again.
    state.clean_shutdown = false;
    return true;
  });
  return store.save();
}

Result<void> mark_modification_restored(ModificationType type, AppDataStore& store) {
  // Uses load() and not load_for_change(), so an unusable file is left where it is and nothing is
  // written.
  if (auto loaded = store.load(); !loaded) return {};
  const UtcTime now = store.now();
  const bool changed = store.change_state([&](StateFileContent& state) {
    bool any = false;
    for (ModificationRecord& record : state.modifications) {
      // An entry already restored keeps its first restored_at, and a repeated call finds nothing
      // to change and skips the save.
      if (record.modification_type != type || record.restored) continue;
      record.restored = true;
      record.restored_at = now;
      any = true;
    }
    return any;
  });
  if (!changed) return {};
  return store.save();
}

// An empty list can mean that nothing is open or that the load failed; the caller cannot tell
// which.
std::vector<ModificationRecord> unrestored_modifications(ModificationType type, AppDataStore& store) {
  if (auto loaded = store.load(); !loaded) return {};
  std::vector<ModificationRecord> open;
  // This is a copy, so moving entries out of it takes nothing from the store.
  StateFileContent state = store.state();
  for (ModificationRecord& record : state.modifications) {
    if (record.modification_type == type && !record.restored) open.push_back(std::move(record));
  }
  return open;
}

Result<void> mark_clean_shutdown(AppDataStore& store) {
  if (auto loaded = store.load(); !loaded) return {};
  const bool changed = store.change_state([](StateFileContent& state) {
    // With no modifications on record, or with the mark already set, there is nothing to write and
    // the file is not touched.
    if (state.clean_shutdown || state.modifications.empty()) return false;
    state.clean_shutdown = true;
    return true;
  });
  if (!changed) return {};
  return store.save();
}

}  // namespace pelio
