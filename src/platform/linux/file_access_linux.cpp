#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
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

FileFacts facts_of(const struct stat& st) {
  return FileFacts{static_cast<std::uint32_t>(st.st_uid), S_ISREG(st.st_mode), st.st_uid == ::geteuid(), S_ISDIR(st.st_mode)};
}

}  // namespace

std::expected<FileFacts, std::error_code> inspect_without_following(const std::filesystem::path& path) {
  // O_PATH opens without reading, so naming a device or a pipe has no side effect.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_error(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  return facts_of(st);
}

namespace {

std::unexpected<std::error_code> too_large() { return std::unexpected(std::make_error_code(std::errc::file_too_large)); }

class FdCheckedFile final : public CheckedFile {
 public:
  FdCheckedFile(UniqueFd fd, const struct stat& st)
      : fd_(std::move(fd)), st_(st), facts_(facts_of(st)) {}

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

  std::expected<void, std::error_code> narrow_to_owner() override {
    if (!facts_.regular || !facts_.own) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if ((st_.st_mode & 077) == 0) return {};
    // An O_PATH descriptor takes no fchmod; the name in /proc leads to the very file it holds.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::chmod(self.c_str(), st_.st_mode & 0700) != 0) return os_error(errno);
    st_.st_mode &= ~static_cast<mode_t>(077);
    return {};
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

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
  auto operator<=>(const Identity&) const = default;
};

std::optional<Identity> identity_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// The names in the folder open at `dir`.
std::expected<std::vector<std::string>, std::error_code> names_in(int dir) {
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
  return names;
}

// The most folders and files one removal looks at: a process of the account that still works
// inside the tree could otherwise keep it busy without end.
constexpr std::size_t max_removal_steps = std::size_t{1} << 20;

// Empties the folder open at `top`, however deep the tree in it, holding two descriptors at a
// time: it goes down into a folder by descriptor and back up by "..", which must be the folder
// it came from (a process of the account may still move folders about inside the tree; then the
// walk begins again at the top). Nothing is looked at through a link.
std::expected<void, std::error_code> empty_tree(int top) {
  const auto top_identity = identity_of(top);
  if (!top_identity) return os_error(errno);
  struct Level {
    Identity identity;
    std::string name;  // its name in the folder above
  };
  std::vector<Level> below;  // from the top down to the folder being emptied
  std::set<Identity> stuck;  // folders that could not be emptied
  std::expected<void, std::error_code> result;
  UniqueFd current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (!current) return os_error(errno);
  for (std::size_t steps = 0;; ++steps) {
    if (steps == max_removal_steps) return os_error(EBUSY);
    auto names = names_in(current.get());
    if (!names) return std::unexpected(names.error());
    std::optional<Level> next;
    for (const auto& name : *names) {
      struct stat st{};
      if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(current.get(), name.c_str(), 0) != 0 && errno != ENOENT) result = os_error(errno);
        continue;
      }
      if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      if ((errno != ENOTEMPTY && errno != EEXIST) || stuck.contains(Identity{st.st_dev, st.st_ino})) {
        result = os_error(errno == ENOTEMPTY || errno == EEXIST ? ENOTEMPTY : errno);
        continue;
      }
      if (!next) next = Level{Identity{st.st_dev, st.st_ino}, name};
    }
    if (next) {
      UniqueFd child(::openat(current.get(), next->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      const auto opened = child ? identity_of(child.get()) : std::nullopt;
      if (!opened || *opened != next->identity) {
        // Gone or swapped since it was looked at: looked at again.
        if (!child) stuck.insert(next->identity);
        continue;
      }
      below.push_back(std::move(*next));
      current = std::move(child);
      continue;
    }
    if (below.empty()) return result;
    UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto expected_parent = below.size() > 1 ? below[below.size() - 2].identity : *top_identity;
    const auto found = parent ? identity_of(parent.get()) : std::nullopt;
    if (!found || *found != expected_parent) {
      below.clear();
      current.reset(::fcntl(top, F_DUPFD_CLOEXEC, 0));
      if (!current) return os_error(errno);
      continue;
    }
    const Level left = std::move(below.back());
    below.pop_back();
    if (::unlinkat(parent.get(), left.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) stuck.insert(left.identity);
    current = std::move(parent);
  }
}

// Undoes what is mounted at `name` in the folder `parent` (the bound folder of an account's core
// and what is bound inside it), also while a process still works inside: it keeps what it holds,
// and nothing of it stays under the folder.
void detach_mounts(int parent, const std::filesystem::path& folder) {
  struct stat above{};
  if (::fstat(parent, &above) != 0) return;
  const std::string name = folder.filename().string();
  for (int layer = 0; layer < 16; ++layer) {
    struct stat st{};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
    if (st.st_dev == above.st_dev) return;
    if (::umount2(folder.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) return;
  }
}

}  // namespace

std::expected<void, std::error_code> remove_account_tree(const std::filesystem::path& folder) {
  if (auto parent_ok = check_root_only_path(folder.parent_path()); !parent_ok) return std::unexpected(parent_ok.error().error);
  UniqueFd parent(::open(folder.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent) return os_error(errno);
  detach_mounts(parent.get(), folder);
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
  auto emptied = empty_tree(dir.get());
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
std::expected<UniqueFd, RootPathRefusal> walk_root_only(const std::filesystem::path& path, UniqueFd* folder = nullptr) {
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
    if (folder != nullptr) *folder = std::move(current);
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

namespace {

// Kept under a number the child's output pipes do not take.
std::expected<void, RootPathRefusal> above_standard_streams(UniqueFd& fd, const std::filesystem::path& path) {
  if (fd.get() > STDERR_FILENO) return {};
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved) return refused(errno, path);
  fd = std::move(moved);
  return {};
}

// Whether the file starts with "#!".
bool is_script(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd file(::open(self.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  char head[2] = {};
  return file && ::pread(file.get(), head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

}  // namespace

std::expected<std::unique_ptr<HeldProgram>, RootPathRefusal> open_root_program(const std::filesystem::path& path) {
  UniqueFd folder;
  auto walked = walk_root_only(path, &folder);
  if (!walked) return std::unexpected(walked.error());
  struct stat st{};
  if (::fstat(walked->get(), &st) != 0) return refused(errno, path);
  if (!S_ISREG(st.st_mode) || !folder) return refused(EACCES, path);
  if (auto moved = above_standard_streams(*walked, path); !moved) return std::unexpected(moved.error());
  if (auto moved = above_standard_streams(folder, path); !moved) return std::unexpected(moved.error());
  const bool script = is_script(walked->get());
  return std::make_unique<FdHeldProgram>(std::move(*walked), std::move(folder), path, script);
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
