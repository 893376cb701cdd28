/*
 * Writes a new file and returns success only after its data has been flushed to disk. Flushing a
 * file does not cover its name in the folder, so a caller that needs the name to survive a crash
 * calls sync_directory on the parent afterwards.
 */
#include "platform/file_sync.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelio::platform {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::expected<void, std::error_code> write_new_file_synced(const std::filesystem::path& path, std::string_view data,
                                                           std::filesystem::perms mode) {
  // An existing path fails with EEXIST, and 0600 keeps others out until the final mode is set.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  const auto fail = [fd] {
    // Read before close, which may change errno.
    const std::error_code error = last_error();
    ::close(fd);
    return std::unexpected(error);
  };
  // The umask applied at creation; set the exact mode the caller chose.
  if (::fchmod(fd, static_cast<mode_t>(mode) & 07777) != 0) return fail();
  const char* p = data.data();
  std::size_t left = data.size();
  // A write may take fewer bytes than asked, so the loop continues from where it stopped.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace pelio::platform
