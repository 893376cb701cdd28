/*
 * Creates a folder if it is missing and accepts only a real directory at that path.
 */
#include "platform/private_folder.h"

namespace pelio::platform {

std::string user_folder_suffix() { return {}; }

std::expected<void, std::error_code> ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directory(folder, ec);
  if (ec) return std::unexpected(ec);
  // The link itself is examined, not its target, so a symbolic link to a directory is refused.
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (ec) return std::unexpected(ec);
  if (status.type() != std::filesystem::file_type::directory) {
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

}  // namespace pelio::platform
