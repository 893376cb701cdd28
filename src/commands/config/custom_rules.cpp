// The user's custom rules: read, save and reset; a running core reloads the rebuilt runtime.yaml.

#include <nlohmann/json.hpp>

#include "config/mihomo/config_files.h"
#include "config/mihomo/custom_rules.h"
#include "config/mihomo/runtime_config.h"
#include "core/manager.h"
#include "lib/command.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "pelio_lib::config::rules";

Json rules_json(const CustomRules& rules) {
  Json value = Json::object();
  value["prepend"] = rules.prepend;
  value["append"] = rules.append;
  // The member has a trailing underscore because delete is a C++ keyword; the page's key has none.
  value["delete"] = rules.delete_;
  return value;
}

// Rebuilds runtime.yaml and, when the core runs, makes it load the new file. The log line is
// written after a successful reload.
CommandResult regenerate_and_reload(std::string_view reloaded_line) {
  // Done whether or not the core runs. A failure returns before the core is touched, so it goes on
  // with what it has loaded.
  if (auto generated = generate_runtime_config(); !generated) return reject(generated.error());
  CoreManager& manager = core_manager();
  // A stopped core is a success: the file is rebuilt and there is nothing to reload.
  if (!manager.get_status().running) return Json(nullptr);
  auto runtime = runtime_config_path();
  if (!runtime) return reject(runtime.error());
  // A failed reload undoes nothing: the rebuilt runtime.yaml and the caller's change to the rules
  // file both stay on disk.
  if (auto reloaded = manager.reload_config(*runtime, true); !reloaded) {
    return reject(AppError::message("Failed to reload config: " + reloaded.error().message_text()));
  }
  log_info(kTarget, reloaded_line);
  return Json(nullptr);
}

CommandResult get_custom_rules(const CommandCall&) {
  auto rules = load_custom_rules();
  if (!rules) return reject(rules.error());
  return rules_json(*rules);
}

CommandResult save_custom_rules(const CommandCall& call) {
  // Shape first, then content: this turns the JSON into rules, and only a well-formed set goes on
  // to the text check.
  auto rules = read_custom_rules(JsonNode(call.args.at("rules")));
  if (!rules) return reject_args(call, "rules", rules.error());
  // Rule texts come from what the user typed: refused here before they reach the configuration.
  if (auto checked = check_custom_rules(*rules); !checked) return reject_args(call, "rules", checked.error());
  // Only the failure matters here; the path is dropped, since the write below takes just the
  // rules.
  if (auto path = custom_rules_path(); !path) return reject(path.error());
  if (auto written = write_custom_rules_file(*rules); !written) return reject(written.error());
  log_info(kTarget, "Custom rules saved: " + std::to_string(rules->prepend.size()) + " prepend, " +
                        std::to_string(rules->append.size()) + " append, " + std::to_string(rules->delete_.size()) +
                        " delete");
  // Must follow the write: the rebuild is handed no rules, so it can only find them where they
  // were saved.
  return regenerate_and_reload("Config reloaded with custom rules");
}

CommandResult reset_custom_rules(const CommandCall&) {
  auto path = custom_rules_path();
  if (!path) return reject(path.error());
  // With no file there is nothing to delete, but the rebuild and reload below still run.
  if (path_exists(*path)) {
    auto removed = Runtime::instance().run_blocking([&]() -> TextResult<void> {
      std::error_code error;
      // The error_code form does not throw, and a file that vanished after the check above is no
      // error to it, so the reset still succeeds.
      fs::remove(*path, error);
      if (error) return std::unexpected(error.message());
      return {};
    });
    if (!removed) return reject(AppError::message("Failed to delete custom rules: " + removed.error()));
  }
  log_info(kTarget, "Custom rules reset to default");
  return regenerate_and_reload("Config reloaded after reset");
}

constexpr ArgSpec save_args[] = {{"rules", ArgType::Object}};

constexpr CommandEntry entries[] = {
    {"get_custom_rules", get_custom_rules},
    {"save_custom_rules", save_custom_rules, save_args},
    {"reset_custom_rules", reset_custom_rules},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(config_custom_rules){pelio::entries};
