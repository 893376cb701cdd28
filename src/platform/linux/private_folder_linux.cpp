#include "platform/private_folder.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace pelio::platform {

namespace {
std::unexpected<std::error_code> os_error(int error) { return std::unexpected(std::error_code(error, std::system_category())); }
}  // namespace

std::string user_folder_suffix() { return "-" + std::to_string(::geteuid()); }

std::expected<void, std::error_code> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  if (st.st_uid != ::geteuid()) return os_error(EACCES);
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return os_error(errno);
  return {};
}

}  // namespace pelio::platform
