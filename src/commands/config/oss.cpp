// Finding the backend: the remote configuration from object storage and the backend
// initialisation that the web UI runs before any account call.

#include <nlohmann/json.hpp>

#include "api/oss.h"
#include "api/oss_init.h"
#include "lib/command.h"

namespace pelio {
namespace {

CommandResult init_oss_config_command(const CommandCall&) {
  auto answer = initialize_oss_config();
  if (!answer) return reject(answer.error());
  return std::move(*answer);
}

CommandResult get_oss_config_command(const CommandCall&) {
  auto text = get_oss_config_text();
  if (!text) return reject(text.error());
  return Json::parse(*text);
}

CommandResult clear_oss_cache_command(const CommandCall&) {
  if (auto cleared = clear_oss_cache(); !cleared) return reject(cleared.error());
  return Json(nullptr);
}

constexpr CommandEntry entries[] = {
    {"init_oss_config", init_oss_config_command},
    {"get_oss_config", get_oss_config_command},
    {"clear_oss_cache", clear_oss_cache_command},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(config_oss){pelio::entries};
