// The commands that only a phone or tablet carries out (its VPN service, routing per app,
// on-demand rules, battery optimisation, the device description). The command set is the same on
// every platform, so the desktop answers them: readers with fixed neutral values, setters with a
// refusal, after reading and logging their argument in full so a malformed one is reported as such.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command.h"
#include "utils/debug_text.h"
#include "utils/json_strict.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::commands::mobile";

constexpr std::string_view vpn_refusal = "VPN service is only available on mobile platforms";
constexpr std::string_view per_app_refusal = "Per-app proxy is only available on Android";
constexpr std::string_view on_demand_refusal = "On-Demand VPN is only available on iOS";

// Gives the refusing commands their result: the fixed text wrapped as an AppError message. A
// handler that ends here can never report success.
std::unexpected<std::string> refuse(std::string_view text) { return reject(AppError::message(std::string(text))); }

// ---- Records the setters read ----

struct PerAppProxyConfig {
  // All three fields are required by read_per_app_config, so these initial values do not stand in
  // for missing input.
  bool enabled = false;
  bool bypass_mode = false;
  std::vector<std::string> apps;
};

// The order is significant: read_action casts an index of action_values to this type, and
// debug_form uses the value as an index into action_debug_names. A new action needs its entry at
// the same position in both arrays.
enum class OnDemandAction { Connect, Disconnect, EvaluateConnection, Ignore };

// The spellings accepted from the page, compared exactly: "evaluateconnection" matches at index 2,
// "evaluateConnection" does not match at all.
constexpr std::array<std::string_view, 4> action_values = {"connect", "disconnect", "evaluateconnection", "ignore"};
constexpr std::array<std::string_view, 4> action_debug_names = {"Connect", "Disconnect", "EvaluateConnection", "Ignore"};

// Only interface_type and description may be missing from an object. The three lists must be
// present, though nothing here demands that they have entries.
struct OnDemandRule {
  OnDemandAction action = OnDemandAction::Connect;
  std::optional<std::string> interface_type;
  std::vector<std::string> ssid_match;
  std::vector<std::string> dns_search_domain_match;
  std::vector<std::string> dns_server_address_match;
  std::optional<std::string> description;
};

struct OnDemandConfig {
  bool enabled = false;
  std::vector<OnDemandRule> rules;
};

// The array form carries every field, optional ones included (as null), so its length must match.
JsonReadResult read_record(const JsonNode& node, std::string_view expecting, std::span<const JsonField> fields) {
  // Checked before the fields are read. A rule has six fields, so an array of five is refused with
  // "struct OnDemandRule with 6 elements", even if only the optional description was left off. The
  // object form skips this check, as there optional fields may simply be absent.
  if (node.is_array() && node.size() != fields.size()) {
    return std::unexpected(node.fault_after(json_invalid_length(
        node.size(), std::string(expecting) + " with " + std::to_string(fields.size()) + " elements")));
  }
  return read_json_record(node, expecting, fields, {.allow_array = true});
}

// Accepts an action in two forms: the plain string "ignore", or an object with that name as its
// single key and null as its value, {"ignore": null}. Both only set `name`, which the shared
// lookup below then resolves.
JsonReadResult read_action(const JsonNode& node, OnDemandAction& out) {
  std::string_view name;
  if (node.json().is_string()) {
    name = node.json().get_ref<const std::string&>();
  } else if (node.is_object()) {
    const auto members = node.members();
    // An empty object names no action and one with two keys is ambiguous, so both are refused.
    // This test must come first, since front() needs a member to exist.
    if (members.size() != 1) return std::unexpected(node.invalid_value("map with a single key"));
    // The actions carry no data, so {"connect": true} is refused although its key is known.
    if (!members.front().value.is_null()) return std::unexpected(members.front().value.invalid_type("unit variant"));
    name = members.front().key;
  } else {
    return std::unexpected(node.invalid_type("enum OnDemandAction"));
  }
  for (std::size_t i = 0; i < action_values.size(); ++i) {
    if (name == action_values[i]) {
      // The cast stays within the enum because the array has one entry per enumerator, in the same
      // order. For "disconnect" i is 1, which is OnDemandAction::Disconnect.
      out = static_cast<OnDemandAction>(i);
      return {};
    }
  }
  // The list of accepted spellings goes into the error, so it follows action_values by itself.
  return std::unexpected(node.fault(json_unknown_variant(name, action_values)));
}

JsonReadResult read_rule(const JsonNode& node, OnDemandRule& rule) {
  // The number of entries is also the length read_record demands of the array form, so adding a
  // field here changes which arrays are accepted. The readers write straight into `rule`, which
  // therefore has to outlive the read_record call.
  const JsonField fields[] = {
      {"action", {}, true, [&rule](const JsonNode& value) { return read_action(value, rule.action); }},
      {"interfaceType", {}, false, json_into(rule.interface_type)},
      {"ssidMatch", {}, true, json_into(rule.ssid_match)},
      {"dnsSearchDomainMatch", {}, true, json_into(rule.dns_search_domain_match)},
      {"dnsServerAddressMatch", {}, true, json_into(rule.dns_server_address_match)},
      {"description", {}, false, json_into(rule.description)},
  };
  return read_record(node, "struct OnDemandRule", fields);
}

// Stops at the first bad rule and passes its error up. Rules read before it remain in `rules`;
// set_on_demand_rules then rejects the call and drops the whole config.
JsonReadResult read_rules(const JsonNode& node, std::vector<OnDemandRule>& rules) {
  if (!node.is_array()) return std::unexpected(node.invalid_type("a sequence"));
  for (std::size_t i = 0; i < node.size(); ++i) {
    // A fresh rule for each element, so an optional field missing from one rule cannot carry over
    // from the rule before.
    OnDemandRule rule;
    if (auto read = read_rule(node.element(i), rule); !read) return read;
    rules.push_back(std::move(rule));
  }
  return {};
}

JsonReadResult read_per_app_config(const JsonNode& node, PerAppProxyConfig& config) {
  const JsonField fields[] = {
      {"enabled", {}, true, json_into(config.enabled)},
      {"bypassMode", {}, true, json_into(config.bypass_mode)},
      {"apps", {}, true, json_into(config.apps)},
  };
  return read_record(node, "struct PerAppProxyConfig", fields);
}

// Both fields are required, but an empty rules array is valid: the loop in read_rules then has
// nothing to do.
JsonReadResult read_on_demand_config(const JsonNode& node, OnDemandConfig& config) {
  const JsonField fields[] = {
      {"enabled", {}, true, json_into(config.enabled)},
      {"rules", {}, true, [&config](const JsonNode& value) { return read_rules(value, config.rules); }},
  };
  return read_record(node, "struct OnDemandConfig", fields);
}

// ---- The debug form of the log lines ----

std::string debug_list(const std::vector<std::string>& items) {
  // The separator goes before each item except the first, so an empty list gives "[]" and two
  // items give one ", " between them.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

// A missing text shows as None and a present one as Some(...) around its quoted form, so a text
// that happens to read "None" stays distinguishable in the log.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

std::string debug_bool(bool value) { return value ? "true" : "false"; }

// The log uses the snake_case field names, such as bypass_mode, while the page sends bypassMode;
// search the log for the former.
std::string debug_form(const PerAppProxyConfig& config) {
  return "PerAppProxyConfig { enabled: " + debug_bool(config.enabled) + ", bypass_mode: " +
         debug_bool(config.bypass_mode) + ", apps: " + debug_list(config.apps) + " }";
}

std::string debug_form(const OnDemandRule& rule) {
  // Depends on the order shared by OnDemandAction and action_debug_names; the action read from
  // "connect" is value 0 and prints as Connect.
  return "OnDemandRule { action: " + std::string(action_debug_names[static_cast<std::size_t>(rule.action)]) +
         ", interface_type: " + debug_optional(rule.interface_type) + ", ssid_match: " + debug_list(rule.ssid_match) +
         ", dns_search_domain_match: " + debug_list(rule.dns_search_domain_match) +
         ", dns_server_address_match: " + debug_list(rule.dns_server_address_match) +
         ", description: " + debug_optional(rule.description) + " }";
}

std::string debug_form(const OnDemandConfig& config) {
  // The bracket opened here is closed by the "] }" in the return statement, which also ends the
  // outer record.
  std::string rules = "[";
  for (std::size_t i = 0; i < config.rules.size(); ++i) {
    if (i > 0) rules += ", ";
    rules += debug_form(config.rules[i]);
  }
  return "OnDemandConfig { enabled: " + debug_bool(config.enabled) + ", rules: " + rules + "] }";
}

// ---- Handlers ----

CommandResult start_vpn_service(const CommandCall&) {
  log_info(log_target, "Starting VPN service...");
  return refuse(vpn_refusal);
}

CommandResult stop_vpn_service(const CommandCall&) {
  log_info(log_target, "Stopping VPN service...");
  return refuse(vpn_refusal);
}

CommandResult get_vpn_status(const CommandCall&) {
  Json status = Json::object();
  status["status"] = "unsupported";
  status["currentNode"] = nullptr;
  // The counters are stored as unsigned 64-bit numbers, since a bare 0 would make a signed JSON
  // integer.
  status["uploadBytes"] = std::uint64_t{0};
  status["downloadBytes"] = std::uint64_t{0};
  status["connectedAt"] = nullptr;
  status["lastError"] = nullptr;
  return status;
}

// The optional includeSystem argument is declared for this command but does not affect the answer,
// which is an empty list either way.
CommandResult get_installed_apps(const CommandCall&) { return Json::array(); }

// at() and get() throw on a missing or mistyped value, so this helper belongs only in commands
// registered with apps_args, which declares "apps" as a required string array.
std::vector<std::string> apps_arg(const CommandCall& call) { return call.args.at("apps").get<std::vector<std::string>>(); }

CommandResult set_allowed_apps(const CommandCall& call) {
  log_info(log_target, "Setting allowed apps: " + debug_list(apps_arg(call)));
  return refuse(per_app_refusal);
}

CommandResult set_disallowed_apps(const CommandCall& call) {
  log_info(log_target, "Setting disallowed apps: " + debug_list(apps_arg(call)));
  return refuse(per_app_refusal);
}

// The answer has the same three keys that read_per_app_config requires, so a page can send this
// object back and it will decode.
CommandResult get_per_app_proxy_config(const CommandCall&) {
  Json config = Json::object();
  config["enabled"] = false;
  config["bypassMode"] = false;
  config["apps"] = Json::array();
  return config;
}

CommandResult set_per_app_proxy_config(const CommandCall& call) {
  PerAppProxyConfig config;
  // "config" is declared as ArgType::Any, so its structure is checked here. A malformed one ends
  // in reject_args, which names the argument; only a well-formed one gets as far as the log line
  // and the platform refusal.
  if (auto read = read_per_app_config(JsonNode(call.args.at("config")), config); !read) {
    return reject_args(call, "config", read.error());
  }
  log_info(log_target, "Setting per-app proxy config: " + debug_form(config));
  return refuse(per_app_refusal);
}

// Returns the whole config, the enabled flag included, in the shape read_on_demand_config accepts,
// not just the list of rules.
CommandResult get_on_demand_rules(const CommandCall&) {
  Json config = Json::object();
  config["enabled"] = false;
  config["rules"] = Json::array();
  return config;
}

CommandResult set_on_demand_rules(const CommandCall& call) {
  OnDemandConfig config;
  // Same two outcomes as in set_per_app_proxy_config: an argument error for a bad config,
  // otherwise a log line and the refusal. A rule with an unknown action therefore fails here and
  // is never logged.
  if (auto read = read_on_demand_config(JsonNode(call.args.at("config")), config); !read) {
    return reject_args(call, "config", read.error());
  }
  log_info(log_target, "Setting On-Demand rules: " + debug_form(config));
  return refuse(on_demand_refusal);
}

CommandResult set_on_demand_enabled(const CommandCall& call) {
  log_info(log_target, "Setting On-Demand enabled: " + debug_bool(call.args.at("enabled").get<bool>()));
  return refuse(on_demand_refusal);
}

// Every value is a constant; nothing is asked of the system. The three supports flags are false,
// in line with the refusals that the VPN, per-app and on-demand setters give.
CommandResult get_mobile_platform_info(const CommandCall&) {
  Json info = Json::object();
  info["platform"] = "desktop";
  info["osName"] = "windows";
  info["osVersion"] = "";
  info["deviceModel"] = nullptr;
  info["manufacturer"] = nullptr;
  info["isTablet"] = false;
  info["isTv"] = false;
  info["sdkVersion"] = nullptr;
  info["supportsVpn"] = false;
  info["supportsPerAppProxy"] = false;
  info["supportsOnDemand"] = false;
  return info;
}

// A fixed full battery that is not charging, not a reading of the machine, so a laptop running low
// still answers 100.
CommandResult get_battery_status(const CommandCall&) {
  Json status = Json::object();
  status["level"] = 100;
  status["isCharging"] = false;
  status["isLowPowerMode"] = false;
  status["isIgnoringBatteryOptimization"] = false;
  return status;
}

// Answers true without doing anything, where the other requests for a change in this table are
// refused. get_battery_status goes on reporting isIgnoringBatteryOptimization as false afterwards.
CommandResult request_battery_optimization_exemption(const CommandCall&) { return Json(true); }

// The third value makes the flag optional; the argument lists below leave it out, so their
// arguments are required.
constexpr ArgSpec include_system_arg[] = {{"includeSystem", ArgType::Bool, true}};
constexpr ArgSpec apps_args[] = {{"apps", ArgType::StringArray}};
constexpr ArgSpec config_arg[] = {{"config", ArgType::Any}};
constexpr ArgSpec enabled_arg[] = {{"enabled", ArgType::Bool}};

// Each handler that reads an argument relies on the list in its row. The names in those lists must
// equal the keys the handlers pass to call.args.at.
constexpr CommandEntry entries[] = {
    {"start_vpn_service", start_vpn_service},
    {"stop_vpn_service", stop_vpn_service},
    {"get_vpn_status", get_vpn_status},
    {"get_installed_apps", get_installed_apps, include_system_arg},
    {"set_allowed_apps", set_allowed_apps, apps_args},
    {"set_disallowed_apps", set_disallowed_apps, apps_args},
    {"get_per_app_proxy_config", get_per_app_proxy_config},
    {"set_per_app_proxy_config", set_per_app_proxy_config, config_arg},
    {"get_on_demand_rules", get_on_demand_rules},
    {"set_on_demand_rules", set_on_demand_rules, config_arg},
    {"set_on_demand_enabled", set_on_demand_enabled, enabled_arg},
    {"get_mobile_platform_info", get_mobile_platform_info},
    {"get_battery_status", get_battery_status},
    {"request_battery_optimization_exemption", request_battery_optimization_exemption},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(mobile){pelio::entries};
