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

// The names in the folder open at `dir`, read through a descriptor of their own (so `dir` keeps
// its place), at most `cap` of them; `more` tells whether the folder held more.
struct Names {
  std::vector<std::string> names;
  bool more = false;
};

std::expected<Names, int> names_in(int dir, std::size_t cap) {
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
    if (found.names.size() == cap) {
      found.more = true;
      break;
    }
    found.names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(stream);
  if (error != 0) return std::unexpected(error);
  return found;
}

// The names a set-aside folder gets: ".NAME.foreign-PID-N", which no program that writes the
// folder by name asks for. A folder met again under such a name (it could not be emptied at an
// earlier start) is emptied where it stands.
constexpr std::string_view aside_mark = ".foreign-";

bool is_aside_name(std::string_view name) { return name.starts_with('.') && name.find(aside_mark) != std::string_view::npos; }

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

// Empties the foreign folder open at `top`: everything in it goes, whoever's, links removed as
// links. A descriptor per level, at most `depth` levels; each name looked at spends one of
// `budget`. False when something stays (a folder its owner keeps closed, a level too deep, the
// budget spent): the folder then stays where it was set aside.
bool empty_foreign(int top, std::size_t depth, std::size_t& budget) {
  struct Level {
    UniqueFd dir;
    Names listed;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  // Names are read as far as the budget goes; a folder that held more is read again once those
  // are gone, which each of them is or the emptying has failed.
  const auto enter = [&](UniqueFd dir) {
    auto listed = names_in(dir.get(), budget);
    if (!listed) return false;
    budget -= listed->names.size();
    levels.push_back(Level{std::move(dir), std::move(*listed)});
    return true;
  };
  if (!enter(UniqueFd(::fcntl(top, F_DUPFD_CLOEXEC, 0)))) return false;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.listed.names.size()) {
      if (level.listed.more) {
        if (budget == 0) return false;
        auto listed = names_in(level.dir.get(), budget);
        if (!listed) return false;
        budget -= listed->names.size();
        level.listed = std::move(*listed);
        level.next = 0;
        continue;
      }
      levels.pop_back();
      if (levels.empty()) return true;
      Level& above = levels.back();
      if (::unlinkat(above.dir.get(), above.listed.names[above.next - 1].c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return false;
      }
      continue;
    }
    const std::string& name = level.listed.names[level.next++];
    struct stat st{};
    if (::fstatat(level.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(level.dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return false;
      continue;
    }
    if (levels.size() > depth) return false;
    UniqueFd child(::openat(level.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child || !enter(std::move(child))) return false;
  }
  return true;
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
  const auto narrow = [&](int dir, const struct stat& st) {
    if ((st.st_mode & 07777) == 0700) return true;
    if (::fchmod(dir, 0700) != 0) return false;
    ++sweep.narrowed;
    return true;
  };
  struct stat top_st{};
  if (::fstat(top.get(), &top_st) != 0) return std::unexpected(os_error(errno));
  if (top_st.st_uid != self) return std::unexpected(os_error(EACCES));
  if (!narrow(top.get(), top_st)) return std::unexpected(os_error(errno));

  struct Level {
    UniqueFd dir;
    std::filesystem::path path;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  std::size_t left = bounds.entries;  // names that may still be read
  std::size_t emptied = bounds.emptied;
  using Kind = SweptEntry::Kind;
  using Outcome = SweptEntry::Outcome;
  // Enters an own folder: its names, as many as the bound has left; what is past it waits for the
  // next sweep.
  const auto enter = [&](UniqueFd dir, std::filesystem::path path) -> std::expected<void, int> {
    auto listed = names_in(dir.get(), left);
    if (!listed) return std::unexpected(listed.error());
    left -= listed->names.size();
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
    if (S_ISREG(st.st_mode) && st.st_uid == self) continue;
    if (!S_ISDIR(st.st_mode)) {
      const Kind kind = S_ISLNK(st.st_mode) ? Kind::Link : S_ISREG(st.st_mode) ? Kind::ForeignFile : Kind::Special;
      if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) {
        sweep.entries.push_back({path, kind, Outcome::Removed, {}, {}});
      } else {
        left_there(kind, errno);
      }
      continue;
    }
    if (st.st_uid != self) {
      // Renamed first, so the name is free at once, whatever emptying it then meets.
      std::string aside = name;
      if (!is_aside_name(name)) {
        int error = 0;
        auto renamed = set_aside(dir, name, error);
        if (!renamed) {
          left_there(Kind::ForeignFolder, error);
          continue;
        }
        aside = std::move(*renamed);
      }
      UniqueFd inside(::openat(dir, aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      const bool empty = inside && empty_foreign(inside.get(), bounds.depth, emptied);
      if (empty && ::unlinkat(dir, aside.c_str(), AT_REMOVEDIR) == 0) {
        sweep.entries.push_back({path, Kind::ForeignFolder, Outcome::Removed, {}, {}});
      } else {
        sweep.entries.push_back({path, Kind::ForeignFolder, Outcome::SetAside, level.path / aside, {}});
      }
      continue;
    }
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
    if (!narrow(child.get(), child_st)) {
      left_there(Kind::Unchecked, errno);
      continue;
    }
    if (auto entered = enter(std::move(child), path); !entered) left_there(Kind::Unchecked, entered.error());
  }
  return sweep;
}

}  // namespace pelio::platform
