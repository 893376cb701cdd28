/*
 * Derives the user's data folder, the application's folder in it and resource paths from the
 * environment and the running executable. Paths are only put together: none is checked to exist or
 * created.
 */
#include "folders/app_folders.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "pelio/build_settings.h"
#include "utils/app_handle.h"

namespace pelio {

std::optional<std::filesystem::path> roaming_data_dir() {
  // A relative XDG_DATA_HOME is passed over for HOME, as the XDG base directory specification
  // asks.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

Result<std::filesystem::path> get_app_data_dir() {
  auto base = global_app_handle() ? roaming_data_dir() : std::nullopt;
  if (!base) return fail(AppError::message("Cannot determine data directory"));
  return *base / std::string(build_settings::app_identifier);
}

std::optional<std::filesystem::path> resource_file_path(std::string_view name) {
  std::error_code error;
  // Linux's link to the running executable, so the working directory plays no part.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return exe.parent_path() / "resources" / std::string(name);
}

}  // namespace pelio
