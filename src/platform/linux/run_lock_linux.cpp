#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>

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
  // Close-on-exec: a program the client starts must not keep the lock after the client ends.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unique_ptr<RunLock>();
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return std::unique_ptr<RunLock>(new RunLock(std::make_unique<Handle>(Handle{std::move(fd)})));
}

}  // namespace pelio::platform
