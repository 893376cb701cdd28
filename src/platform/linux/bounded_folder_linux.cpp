/*
 * Mounts a size-limited tmpfs over a folder and places single files at given paths. Placing tries
 * a hard link first, then a read-only bind mount when the link would cross filesystems, and last a
 * plain copy when the bind fails.
 */
#include "platform/bounded_folder.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/linux/fd.h"

namespace pelio::platform {
namespace {

std::unexpected<std::error_code> os_error(int code) { return std::unexpected(std::error_code(code, std::system_category())); }

constexpr unsigned long locked_down = MS_NOSUID | MS_NODEV | MS_NOEXEC;

}  // namespace

std::expected<void, std::error_code> bound_folder(const std::filesystem::path& folder, std::uint64_t bytes,
                                                  std::uint64_t entries) {
  // tmpfs reads 0 as no limit, for the size as well as for the inodes.
  const std::string options =
      "size=" + std::to_string(bytes) + ",nr_inodes=" + std::to_string(entries) + ",mode=0700,uid=0,gid=0";
  if (::mount("pelio-core", folder.c_str(), "tmpfs", locked_down, options.c_str()) != 0) return os_error(errno);
  return {};
}

std::expected<void, std::error_code> place_read_only(const std::filesystem::path& file, const std::filesystem::path& at) {
  if (::link(file.c_str(), at.c_str()) == 0) return {};
  // EXDEV alone leads on to the other ways; a taken name, for example, ends here with EEXIST.
  if (errno != EXDEV) return os_error(errno);
  {
    // A file can only be bound over an existing one; O_EXCL keeps this from reusing a file that is
    // already there.
    UniqueFd spot(::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!spot) return os_error(errno);
  }
  if (::mount(file.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    // The first bind ignores MS_RDONLY, so it takes this remount to apply it.
    if (::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | locked_down, nullptr) == 0) return {};
    // Saved first, as the cleanup calls may change errno.
    const int code = errno;
    ::umount2(at.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    ::unlink(at.c_str());
    return os_error(code);
  }
  // Without the right to mount: a copy, the service's own.
  std::error_code ec;
  // The empty file created as the mount point is still there, hence the overwrite.
  std::filesystem::copy_file(file, at, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::permissions(at, std::filesystem::perms(0644), ec);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace pelio::platform
