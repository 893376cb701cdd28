#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_access.h"
#include "platform/linux/fd.h"
#include "platform/linux/held_program.h"
#include "platform/private_folder.h"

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

namespace {

std::unexpected<std::error_code> too_large() { return std::unexpected(std::make_error_code(std::errc::file_too_large)); }

class FdCheckedFile final : public CheckedFile {
 public:
  FdCheckedFile(UniqueFd fd, const struct stat& st)
      : fd_(std::move(fd)), st_(st), facts_{static_cast<std::uint32_t>(st.st_uid), S_ISREG(st.st_mode)} {}

  const FileFacts& facts() const override { return facts_; }

  std::expected<std::string, std::error_code> read_all(std::size_t max_bytes) override {
    if (!facts_.regular) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // The O_PATH descriptor cannot be read; opening it again through /proc opens the very file
    // it names, wherever the path leads by now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    UniqueFd file(::open(self.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return os_error(errno);
    struct stat now{};
    if (::fstat(file.get(), &now) != 0) return os_error(errno);
    if (now.st_dev != st_.st_dev || now.st_ino != st_.st_ino) return os_error(ESTALE);
    if (static_cast<std::uintmax_t>(now.st_size) > max_bytes) return too_large();
    std::string data;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error(errno);
      if (n == 0) return data;
      // A file that grows while it is read is held to the same limit.
      if (data.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  UniqueFd fd_;
  struct stat st_;
  FileFacts facts_;
};

}  // namespace

std::expected<std::unique_ptr<CheckedFile>, std::error_code> open_without_following(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_error(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  return std::make_unique<FdCheckedFile>(std::move(fd), st);
}

std::expected<void, std::error_code> ensure_service_folder(const std::filesystem::path& folder) {
  return ensure_private_folder(folder);
}

std::expected<void, std::error_code> hand_over_folder(const std::filesystem::path& folder,
                                                      const std::vector<std::string>& names, std::uint32_t uid,
                                                      std::uint32_t gid) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return os_error(errno);
  for (const auto& name : names) {
    UniqueFd file(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return os_error(errno);
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
    // An O_PATH descriptor takes no fchown; the empty path names the file it holds.
    if (::fchownat(file.get(), "", uid, gid, AT_EMPTY_PATH) != 0) return os_error(errno);
  }
  if (::fchmod(dir.get(), 0700) != 0 || ::fchown(dir.get(), uid, gid) != 0) return os_error(errno);
  return {};
}

namespace {

// Empties the folder open at `dir`; entries are looked at without following a link, folders
// entered by descriptor only.
std::expected<void, std::error_code> empty_folder_at(int dir, int depth) {
  if (depth > max_removed_depth) return os_error(ELOOP);
  UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return os_error(errno);
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) return os_error(errno);
  listing.release();
  std::vector<std::string> names;
  for (dirent* entry; (entry = ::readdir(stream)) != nullptr;) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  std::expected<void, std::error_code> result;
  for (const auto& name : names) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        result = os_error(errno);
        continue;
      }
      if (auto emptied = empty_folder_at(child.get(), depth + 1); !emptied) result = emptied;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) result = os_error(errno);
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      result = os_error(errno);
    }
  }
  return result;
}

}  // namespace

std::expected<void, std::error_code> remove_account_tree(const std::filesystem::path& folder) {
  if (auto parent_ok = check_root_only_path(folder.parent_path()); !parent_ok) return std::unexpected(parent_ok.error().error);
  UniqueFd parent(::open(folder.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent) return os_error(errno);
  const std::string name = folder.filename().string();
  struct stat st{};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? std::expected<void, std::error_code>{} : os_error(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0) return os_error(errno);
    return {};
  }
  // Renamed away first: the account's name is free for its next core at once, whatever is left.
  static std::atomic<unsigned> counter{0};
  const std::string gone = "." + name + ".gone-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (::renameat(parent.get(), name.c_str(), parent.get(), gone.c_str()) != 0) return os_error(errno);
  UniqueFd dir(::openat(parent.get(), gone.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return os_error(errno);
  // Closed to the account before anything is taken out of it.
  if (::fchown(dir.get(), 0, 0) != 0 || ::fchmod(dir.get(), 0700) != 0) return os_error(errno);
  auto emptied = empty_folder_at(dir.get(), 0);
  if (::unlinkat(parent.get(), gone.c_str(), AT_REMOVEDIR) != 0 && emptied) emptied = os_error(errno);
  return emptied;
}

bool writable_only_by_root(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

std::unexpected<RootPathRefusal> refused(int code, std::filesystem::path at) {
  return std::unexpected(RootPathRefusal{std::error_code(code, std::system_category()), std::move(at)});
}

// One component of the walk, opened without following a link (O_PATH opens a link itself).
std::expected<struct stat, RootPathRefusal> root_only_facts(int fd, const std::filesystem::path& at) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return refused(errno, at);
  if (S_ISLNK(st.st_mode)) return refused(ELOOP, at);
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused(EACCES, at);
  return st;
}

// Walks from "/" down to the last component of `path`, each step opened relative to the folder
// checked before it: a folder renamed or replaced after its check cannot slip another one into
// the walk. Returns the last component, opened with O_PATH.
std::expected<UniqueFd, RootPathRefusal> walk_root_only(const std::filesystem::path& path) {
  if (!path.is_absolute()) return refused(EINVAL, path);
  std::filesystem::path at = "/";
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return refused(errno, at);
  auto facts = root_only_facts(current.get(), at);
  if (!facts) return std::unexpected(facts.error());
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return refused(EINVAL, path);
    if (!S_ISDIR(facts->st_mode)) return refused(ENOTDIR, at);
    at /= part;
    UniqueFd next(::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return refused(errno, at);
    facts = root_only_facts(next.get(), at);
    if (!facts) return std::unexpected(facts.error());
    current = std::move(next);
  }
  return current;
}

}  // namespace

std::expected<void, RootPathRefusal> check_root_only_path(const std::filesystem::path& path) {
  auto walked = walk_root_only(path);
  if (!walked) return std::unexpected(walked.error());
  return {};
}

std::expected<void, RootPathRefusal> check_service_program(const std::filesystem::path& path) {
  return check_root_only_path(path);
}

std::expected<std::unique_ptr<HeldProgram>, RootPathRefusal> open_root_program(const std::filesystem::path& path) {
  auto walked = walk_root_only(path);
  if (!walked) return std::unexpected(walked.error());
  struct stat st{};
  if (::fstat(walked->get(), &st) != 0) return refused(errno, path);
  if (!S_ISREG(st.st_mode)) return refused(EACCES, path);
  // Handed down to the child under its own number, which must not be one of the standard
  // streams the child's output pipes take.
  if (walked->get() <= STDERR_FILENO) {
    UniqueFd moved(::fcntl(walked->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) return refused(errno, path);
    *walked = std::move(moved);
  }
  return std::make_unique<FdHeldProgram>(std::move(*walked), path);
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

std::expected<std::filesystem::path, std::error_code> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

std::optional<std::uint64_t> append_to_file(const std::filesystem::path& path, std::string_view bytes,
                                            std::uint64_t size_limit) {
  constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd && errno == ENOENT && path.has_parent_path()) {
    ::mkdir(path.parent_path().c_str(), 0700);
    fd.reset(::open(path.c_str(), flags, 0600));
  }
  if (!fd) return std::nullopt;
  // A log left readable by an earlier version is closed before anything more goes into it.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd.get(), st.st_mode & 0700);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > size_limit || bytes.size() > size_limit - size) return std::nullopt;
  if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
  // O_APPEND wrote at the end, wherever that was by then.
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace pelio::platform
