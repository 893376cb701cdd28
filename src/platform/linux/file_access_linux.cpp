#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_access.h"
#include "platform/linux/fd.h"

namespace pelio::platform {
namespace {

std::unexpected<std::error_code> os_error(int code) { return std::unexpected(std::error_code(code, std::system_category())); }

}  // namespace

std::expected<FileFacts, std::error_code> inspect_without_following(const std::filesystem::path& path) {
  // O_PATH opens without reading, so naming a device or a pipe has no side effect.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_error(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  return FileFacts{static_cast<std::uint32_t>(st.st_uid), S_ISREG(st.st_mode)};
}

bool writable_only_by_root(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

std::expected<std::filesystem::path, std::error_code> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

bool append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), flags, 0644));
  if (!fd && errno == ENOENT && path.has_parent_path()) {
    ::mkdir(path.parent_path().c_str(), 0755);
    fd.reset(::open(path.c_str(), flags, 0644));
  }
  if (!fd) return false;
  return ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

}  // namespace pelio::platform
