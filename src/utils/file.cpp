#include "utils/file.h"

#include "pelio/build_settings.h"
#include "platform/folders.h"
#include "utils/app_handle.h"
#include "utils/private_file.h"
#include "utils/utf8.h"

namespace pelio {
namespace {

std::optional<std::filesystem::path> data_folder() {
  if (!global_app_handle()) return std::nullopt;
  auto base = platform::user_data_folder();
  if (!base) return std::nullopt;
  return *base / std::string(build_settings::app_identifier);
}

}  // namespace

Result<std::filesystem::path> get_app_data_dir() {
  auto folder = data_folder();
  if (!folder) return fail(AppError::message("Cannot determine data directory"));
  if (auto checked = check_private_folder(*folder); !checked) return fail(AppError::message(std::move(checked.error())));
  return *folder;
}

std::optional<std::filesystem::path> unchecked_app_data_dir() { return data_folder(); }

Result<void> data_folder_not_refused() {
  if (!data_folder()) return {};
  auto folder = get_app_data_dir();
  if (!folder) return fail(std::move(folder.error()));
  return {};
}

Result<std::filesystem::path> get_config_dir() {
  // The framework's configuration folder is the data folder; "config" below the data folder is
  // the fallback for a system where the two are told apart and only the first is unknown. Here
  // both come from the same known folder, so they succeed or fail together, and a refused data
  // folder holds no settings either.
  auto folder = data_folder();
  if (!folder) return fail(AppError::message("Cannot determine config directory"));
  if (auto checked = check_private_folder(*folder); !checked) return fail(AppError::message(std::move(checked.error())));
  return *folder;
}

Result<std::filesystem::path> get_log_dir() {
  auto data = get_app_data_dir();
  if (!data) return data;
  return *data / "logs";
}

Result<std::filesystem::path> get_core_config_dir() {
  auto data = get_app_data_dir();
  if (!data) return data;
  return *data / "mihomo";
}

std::string path_to_text(const std::filesystem::path& path) { return utf8_lossy(path.string()); }

TextResult<void> open_directory(const std::filesystem::path& folder) {
  auto opened = platform::open_in_file_manager(folder);
  if (!opened) return std::unexpected("Failed to open directory: " + opened.error());
  return {};
}

}  // namespace pelio
