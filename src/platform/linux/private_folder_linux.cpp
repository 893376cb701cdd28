#include "platform/private_folder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelio::platform {

namespace {
std::unexpected<std::error_code> os_error(int error) { return std::unexpected(std::error_code(error, std::system_category())); }
}  // namespace

std::string user_folder_suffix() { return "-" + std::to_string(::geteuid()); }

std::expected<void, std::error_code> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  // Opened without following a link, as a folder only; the owner and the narrowing then go
  // through that one descriptor, so what is checked is what is changed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno == ELOOP ? ENOTDIR : errno);
  struct stat st{};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    error = ENOTDIR;
  } else if (st.st_uid != ::geteuid()) {
    error = EACCES;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    error = errno;
  }
  ::close(fd);
  if (error != 0) return os_error(error);
  return {};
}

}  // namespace pelio::platform
