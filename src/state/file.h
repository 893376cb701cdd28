#pragma once
// The run-state part of the application-data record (state/encrypted_app_data.h): when the
// record was made and last changed, which process made it, the recorded system changes, and the
// text-to-text map that the backend code keeps as its persistent key/value cache.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/app_error.h"

namespace pelio {

class AppDataStore;
class JsonNode;
AppDataStore& app_data_store();

// Time points of the records: UTC, nanosecond precision.
using UtcTime = std::chrono::system_clock::time_point;

// What kind of system setting a recorded change touched. JSON: "system_proxy", "routing_table",
// "tun_interface", "dns_settings", "firewall_rules", or {"custom": text}.
struct ModificationType {
  enum class Kind : std::uint8_t { SystemProxy, RoutingTable, TunInterface, DnsSettings, FirewallRules, Custom };
  Kind kind = Kind::SystemProxy;
  std::string custom;  // the text of Kind::Custom
  bool operator==(const ModificationType&) const = default;
};

// One change the client made to the system. Nothing creates these yet; a file's list is read and
// written back unchanged.
struct ModificationRecord {
  ModificationType modification_type;
  UtcTime timestamp{};
  std::optional<std::string> original_value;
  std::string modified_value;
  std::optional<std::string> description;
  bool restored = false;
  std::optional<UtcTime> restored_at;
  bool operator==(const ModificationRecord&) const = default;
};

struct StateFileContent {
  std::uint32_t version = 1;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::optional<std::uint32_t> pid;
  bool clean_shutdown = false;
  std::vector<ModificationRecord> modifications;
  std::map<std::string, std::string> metadata;
  bool operator==(const StateFileContent&) const = default;
};

// A new run state: version 1, both times `now`, this process's id, no changes, no metadata.
StateFileContent new_state_file_content(UtcTime now);

// JSON forms (keys in the order above, optional values as null, times as RFC 3339 UTC with "Z").
nlohmann::ordered_json state_file_content_to_json(const StateFileContent& state);
// Readers for the record reader of utils/json_strict.h; they name the records "struct
// StateFileContent" and "struct ModificationRecord" in their refusals.
TextResult<void> json_read_into(const JsonNode& node, StateFileContent& out);
TextResult<void> json_read_into(const JsonNode& node, ModificationRecord& out);
TextResult<void> json_read_into(const JsonNode& node, ModificationType& out);

// The key/value cache in the metadata map of the application-data record.
//
// set_app_data_value loads the store first (a failed load is logged and the value is still set
// in memory), stores the value under the key, advances updated_at and writes the file; the
// save's failure is returned, and the value stays in memory for the next save.
Result<void> set_app_data_value(std::string_view key, std::string_view value, AppDataStore& store = app_data_store());
// The value under the key. It does not load the store: until something else has loaded it,
// every key reads as absent.
std::optional<std::string> get_app_data_value(std::string_view key, AppDataStore& store = app_data_store());

}  // namespace pelio
