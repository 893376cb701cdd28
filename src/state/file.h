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

// One change the client made to the system (see record_modification below).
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

// The client's own changes to the system, in the run state's modification list: what a run has
// switched on and not yet taken back, so that a start after a run that ended without its clean-up
// can take back what that run left (system/left_changes.h). A save that fails is returned; the
// change stays in memory for the next save.
//
// The kinds the client records: the system proxy pointed at its core, and a core running in the
// helper service (TUN and the system's routes through it).
inline const ModificationType system_proxy_change{ModificationType::Kind::SystemProxy, {}};
inline const ModificationType service_core_change{ModificationType::Kind::TunInterface, {}};

// Records `value` as the change of `type` now in place: earlier records of the type go (what
// they named was replaced or taken back), clean_shutdown becomes false.
Result<void> record_modification(ModificationType type, std::string value, std::optional<std::string> description,
                                 AppDataStore& store = app_data_store());
// The records of `type` not yet restored become restored now. Nothing is written when there is
// none (or the file cannot be read: nothing there is known to be open).
Result<void> mark_modification_restored(ModificationType type, AppDataStore& store = app_data_store());
// The records of `type` not yet restored, once the store is loaded (none while it cannot be).
std::vector<ModificationRecord> unrestored_modifications(ModificationType type, AppDataStore& store = app_data_store());
// At the end of a run's clean-up: clean_shutdown true. Written only when the record holds a
// change, so a run that changed nothing leaves no file.
Result<void> mark_clean_shutdown(AppDataStore& store = app_data_store());

}  // namespace pelio
