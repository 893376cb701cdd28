#include "platform/own_folder_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/fd.h"

namespace pelio::platform {

namespace {

std::error_code os_error(int code) { return {code, std::system_category()}; }

// The names a set-aside entry gets: ".NAME.foreign-PID-N", which no program that writes the
// folder by name asks for. A name of that form is out of every writer's way already: a sweep
// passes over it without looking at what stands there, so what was set aside once costs a later
// start no more than reading its name, whatever its owner keeps adding to it.
constexpr std::string_view aside_mark = ".foreign-";

bool is_aside_name(std::string_view name) {
  const auto mark = name.rfind(aside_mark);
  if (!name.starts_with('.') || mark == std::string_view::npos || mark == 0) return false;
  const std::string_view id = name.substr(mark + aside_mark.size());
  const auto dash = id.find('-');
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(id.substr(0, dash)) && digits(id.substr(dash + 1));
}

// What is left of the sweep's bounds.
struct Budget {
  std::size_t names;
  std::size_t entries;
  std::size_t changes;
};

// The names in the folder open at `dir` that are not set aside, read through a descriptor of
// their own (so `dir` keeps its place), as far as `left` goes; `more` tells whether the folder
// held more.
struct Names {
  std::vector<std::string> names;
  bool more = false;
};

std::expected<Names, int> names_in(int dir, Budget& left) {
  UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return std::unexpected(errno);
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) return std::unexpected(errno);
  listing.release();
  Names found;
  errno = 0;
  for (dirent* entry; (entry = ::readdir(stream)) != nullptr; errno = 0) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (left.names == 0) {
      found.more = true;
      break;
    }
    --left.names;
    if (is_aside_name(name)) continue;
    if (left.entries == 0) {
      found.more = true;
      break;
    }
    --left.entries;
    found.names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(stream);
  if (error != 0) return std::unexpected(error);
  return found;
}

std::optional<std::string> set_aside(int dir, const std::string& name, int& error) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string aside = "." + name + std::string(aside_mark) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // A name longer than the system takes is cut; the mark stays in it.
    if (aside.size() > NAME_MAX) aside = aside.substr(0, 1) + aside.substr(aside.size() - (NAME_MAX - 1));
    if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    // A file system that cannot promise not to replace: the name is looked at first (the folder is
    // the account's alone by now, so nobody else can take it in between).
    if (errno == EINVAL) {
      struct stat taken{};
      if (::fstatat(dir, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (errno == ENOENT && ::renameat(dir, name.c_str(), dir, aside.c_str()) == 0) return aside;
    }
    if (errno != EEXIST) break;
  }
  error = errno;
  return std::nullopt;
}

}  // namespace

std::expected<OwnFolderSweep, std::error_code> sweep_own_folder(const std::filesystem::path& folder, const SweepBounds& bounds) {
  OwnFolderSweep sweep;
  UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) {
    if (errno == ENOENT) return sweep;
    return std::unexpected(os_error(errno == ELOOP ? ENOTDIR : errno));
  }
  const uid_t self = ::geteuid();
  // An own folder is closed to everyone else before its names are read: from then on nobody else
  // can add, rename or remove a name in it, so what was looked at by name stays what is there.
  // A file system that keeps no modes (vfat, or ntfs mounted for the user) may take the change
  // and leave the folder as open as it was; it then names the account as the owner of every
  // entry, whoever made it, so an entry's owner tells nothing there and the folder is not looked
  // through. Answers 0 or why the folder stays open.
  const auto narrow = [&](int dir, const struct stat& st) {
    if ((st.st_mode & 07777) == 0700) return 0;
    if (::fchmod(dir, 0700) != 0) return errno;
    struct stat now{};
    if (::fstat(dir, &now) != 0) return errno;
    if ((now.st_mode & 077) != 0) return EPERM;
    ++sweep.narrowed;
    return 0;
  };
  struct stat top_st{};
  if (::fstat(top.get(), &top_st) != 0) return std::unexpected(os_error(errno));
  if (top_st.st_uid != self) return std::unexpected(os_error(EACCES));
  if (const int open = narrow(top.get(), top_st); open != 0) return std::unexpected(os_error(open));

  struct Level {
    UniqueFd dir;
    std::filesystem::path path;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  Budget left{bounds.names, bounds.entries, bounds.changes};
  using Kind = SweptEntry::Kind;
  using Outcome = SweptEntry::Outcome;
  // Enters an own folder: its names, as many as the bounds have left; what is past them waits for
  // the next sweep.
  const auto enter = [&](UniqueFd dir, std::filesystem::path path) -> std::expected<void, int> {
    auto listed = names_in(dir.get(), left);
    if (!listed) return std::unexpected(listed.error());
    if (listed->more) sweep.cut_short = true;
    levels.push_back(Level{std::move(dir), std::move(path), std::move(listed->names)});
    return {};
  };
  if (auto entered = enter(std::move(top), folder); !entered) return std::unexpected(os_error(entered.error()));
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      continue;
    }
    const std::string name = level.names[level.next++];
    const int dir = level.dir.get();
    const std::filesystem::path path = level.path / name;
    const auto left_there = [&](Kind kind, int code) { sweep.entries.push_back({path, kind, Outcome::Left, {}, os_error(code)}); };
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) left_there(Kind::Unchecked, errno);
      continue;
    }
    if (st.st_uid != self) {
      if (left.changes == 0) {
        sweep.cut_short = true;
        break;
      }
      --left.changes;
      if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        // Renamed, so the name is free at once; what is in it stays as it is, unopened.
        const Kind kind = S_ISDIR(st.st_mode) ? Kind::ForeignFolder : Kind::ForeignFile;
        int error = 0;
        if (auto aside = set_aside(dir, name, error)) {
          sweep.entries.push_back({path, kind, Outcome::SetAside, level.path / *aside, {}});
        } else {
          left_there(kind, error);
        }
        continue;
      }
      const Kind kind = S_ISLNK(st.st_mode) ? Kind::Link : Kind::Special;
      if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) {
        sweep.entries.push_back({path, kind, Outcome::Removed, {}, {}});
      } else {
        left_there(kind, errno);
      }
      continue;
    }
    // The account's own file, link or pipe is the user's choice.
    if (!S_ISDIR(st.st_mode)) continue;
    // An own folder, entered by a descriptor whose facts are taken again.
    if (levels.size() > bounds.depth) {
      left_there(Kind::Unchecked, ELOOP);
      continue;
    }
    UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat child_st{};
    if (!child || ::fstat(child.get(), &child_st) != 0) {
      left_there(Kind::Unchecked, errno);
      continue;
    }
    if (child_st.st_dev != st.st_dev || child_st.st_ino != st.st_ino || child_st.st_uid != self) {
      left_there(Kind::Unchecked, ESTALE);
      continue;
    }
    if (const int open = narrow(child.get(), child_st); open != 0) {
      left_there(Kind::Unchecked, open);
      continue;
    }
    if (auto entered = enter(std::move(child), path); !entered) left_there(Kind::Unchecked, entered.error());
  }
  return sweep;
}

}  // namespace pelio::platform
