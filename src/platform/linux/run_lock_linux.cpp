#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/fd.h"

namespace pelio::platform {

struct RunLock::Handle {
  UniqueFd fd;
};

RunLock::RunLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
RunLock::~RunLock() = default;

std::expected<std::unique_ptr<RunLock>, std::string> RunLock::take(const std::filesystem::path& file) {
  // What another account left under the name (the folder was open to others) is no lock of any
  // run of this account: held, it would pass for a run that is alive and keep every start from
  // taking back what an earlier one left. It goes, and the lock is made anew.
  struct stat entry{};
  if (::lstat(file.c_str(), &entry) == 0 && entry.st_uid != ::geteuid() && ::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("another account's file stands in its place: " + std::string(std::strerror(errno)));
  }
  // Close-on-exec: a program the client starts must not keep the lock after the client ends.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  struct stat opened{};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (opened.st_uid != ::geteuid() || !S_ISREG(opened.st_mode)) {
    return std::unexpected(std::string("it is not a file of this account's own"));
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unique_ptr<RunLock>();
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return std::unique_ptr<RunLock>(new RunLock(std::make_unique<Handle>(Handle{std::move(fd)})));
}

}  // namespace pelio::platform
