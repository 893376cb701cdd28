#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_access.h"
#include "platform/linux/fd.h"

namespace pelio::platform {
namespace {

std::string error_text(int code) { return std::system_category().message(code); }

}  // namespace

TextResult<FileFacts> inspect_without_following(const std::filesystem::path& path) {
  // O_PATH opens without reading, so naming a device or a pipe has no side effect.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(error_text(errno));
  return FileFacts{static_cast<std::uint32_t>(st.st_uid), S_ISREG(st.st_mode)};
}

bool writable_only_by_root(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

TextResult<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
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
