// The rules the running core uses, their statistics, and which configuration file is in effect.

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "config/mihomo/config_files.h"
#include "config/mihomo/custom_rules.h"
#include "core/manager.h"
#include "lib/command.h"
#include "pelio/build_settings.h"
#include "utils/file.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

// The core's rule list, in its order; the failure is the JSON text of an E3003 record.
TextResult<std::vector<Rule>> fetch_rules() {
  auto rules = core_manager().get_api().get_rule_list();
  if (!rules) return std::unexpected(AppError::message(rules.error().message_text()).into_error_text());
  // Moves the list out of the local result, which ends here anyway, so a long rule list is not
  // copied.
  return std::move(rules->rules);
}

Json rule_json(const Rule& rule) {
  Json value = Json::object();
  value["type"] = rule.type;
  value["payload"] = rule.payload;
  value["proxy"] = rule.proxy;
  // The key is present in each record: a rule without a size has null, which the page can tell
  // from 0.
  value["size"] = rule.size ? Json(*rule.size) : Json(nullptr);
  return value;
}

CommandResult get_rules(const CommandCall&) {
  auto rules = fetch_rules();
  // Passed on directly and not through reject, because fetch_rules has already turned the error
  // into its final text.
  if (!rules) return std::unexpected(rules.error());
  Json list = Json::array();
  for (const auto& rule : *rules) list.push_back(rule_json(rule));
  return list;
}

CommandResult get_rule_stats(const CommandCall&) {
  auto rules = fetch_rules();
  if (!rules) return std::unexpected(rules.error());
  Json by_type = Json::object();
  for (const auto& rule : *rules) {
    // Indexing adds a null entry for a type not met before, and the next line turns that null into
    // 1. Rules of types DOMAIN, GEOIP, DOMAIN give {"DOMAIN": 2, "GEOIP": 1}.
    Json& count = by_type[rule.type];
    count = count.is_null() ? 1U : count.get<std::uint64_t>() + 1;
  }
  Json stats = Json::object();
  // Each rule is counted once under its type, so the byType numbers add up to this total.
  stats["total"] = rules->size();
  stats["byType"] = std::move(by_type);
  return stats;
}

CommandResult get_current_config_info(const CommandCall&) {
  auto data = get_app_data_dir();
  if (!data) return reject(AppError::message(data.error().message_text()));
  const fs::path runtime = *data / "runtime.yaml";
  const fs::path subscription = *data / build_settings::subscription_file_name.assemble();
  auto custom = custom_rules_path();
  if (!custom) return reject(custom.error());
  // As the core's start chooses: only the account's own files count.
  const bool using_runtime = own_file_exists(runtime);
  const bool has_subscription = own_file_exists(subscription);
  Json info = Json::object();
  // runtime.yaml wins over the subscription file, and "none" means that neither counts. The flags
  // below are independent of this choice: with both files present, usingRuntime and
  // hasSubscription are both true.
  info["activeConfig"] = using_runtime      ? path_to_text(runtime)
                         : has_subscription ? path_to_text(subscription)
                                            : std::string("none");
  info["usingRuntime"] = using_runtime;
  info["hasSubscription"] = has_subscription;
  // Tells only that the file exists, not that it holds a rule.
  info["hasCustomRules"] = own_file_exists(*custom);
  return info;
}

constexpr CommandEntry entries[] = {
    {"get_rules", get_rules},
    {"get_rule_stats", get_rule_stats},
    {"get_current_config_info", get_current_config_info},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(config_rules){pelio::entries};
