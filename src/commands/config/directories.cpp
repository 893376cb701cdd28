// The application's folders for the web UI: where they are, and opening them in the file manager.

#include <nlohmann/json.hpp>

#include "lib/command.h"
#include "utils/file.h"
#include "utils/refused_folders.h"

namespace pelio {
namespace {

CommandResult open_folder(const Result<std::filesystem::path>& folder) {
  if (!folder) return reject(AppError::message(folder.error().message_text()));
  if (auto opened = open_directory(*folder); !opened) return reject(AppError::message(opened.error()));
  return Json(nullptr);
}

CommandResult get_app_paths(const CommandCall&) {
  auto config = get_config_dir();
  if (!config) return reject(AppError::message(config.error().message_text()));
  auto data = get_app_data_dir();
  if (!data) return reject(AppError::message(data.error().message_text()));
  Json answer = Json::object();
  answer["configDir"] = path_to_text(*config);
  answer["dataDir"] = path_to_text(*data);
  answer["mihomoConfigDir"] = path_to_text(*data / "mihomo");
  return answer;
}

CommandResult open_config_dir(const CommandCall&) { return open_folder(get_config_dir()); }

CommandResult open_log_dir(const CommandCall&) { return open_folder(get_log_dir()); }

// The data folder itself: there is no separate cache folder.
CommandResult open_cache_dir(const CommandCall&) {
  auto data = get_app_data_dir();
  if (!data) return reject(AppError::message("Cannot get app data dir"));
  return open_folder(data);
}

// The folders this run refused to enter (a link, or another account's folder) as
// [{"path": ..., "reason": "link" | "foreign_owner", "data_folder": true | false}]: the page
// names each with what to do, and says for the data folder itself that the client keeps nothing
// (no settings, no sign-in) and runs on its defaults.
CommandResult get_refused_folders(const CommandCall&) {
  const auto data = unchecked_app_data_dir();
  const std::string data_text = data ? path_to_text(*data) : std::string();
  Json answer = Json::array();
  for (const RefusedFolder& folder : refused_folders()) {
    answer.push_back({{"path", folder.path},
                      {"reason", folder.reason == FolderRefusal::Link ? "link" : "foreign_owner"},
                      {"data_folder", data.has_value() && folder.path == data_text}});
  }
  return answer;
}

constexpr CommandEntry entries[] = {
    {"get_app_paths", get_app_paths},
    {"open_config_dir", open_config_dir},
    {"open_log_dir", open_log_dir},
    {"open_cache_dir", open_cache_dir},
    {"get_refused_folders", get_refused_folders},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(config_directories){pelio::entries};
