// A folder of the account's own left open to everyone, in which another account planted, at
// every level, what a program that writes there by name would follow, hang on or take as the
// user's: the sweep takes it all out without following a link or opening a pipe, leaves the
// user's own files and folders as they were (the folders closed to others), sets aside what it
// cannot empty, and ends at its bounds on a hostile tree.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/child_process.h"
#include "kit/temp_data_home.h"
#include "platform/linux/fd.h"
#include "platform/own_folder_sweep.h"

namespace pelio::platform {
namespace {

namespace fs = std::filesystem;
using Kind = SweptEntry::Kind;
using Outcome = SweptEntry::Outcome;

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Every entry below `folder` with its bytes (a file), "<folder>", or where a link leads.
std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto inside = fs::relative(it->path(), folder).string();
    if (it->is_symlink()) {
      found[inside] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      found[inside] = "<folder>";
    } else {
      found[inside] = it->is_regular_file() ? test::read_text_file(it->path()) : "<special>";
    }
  }
  return found;
}

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

class OwnFolderSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "entries of another account need root to make";
    other_ = ::getpwnam("nobody");
    if (other_ == nullptr) GTEST_SKIP() << "no account \"nobody\" to plant as";
    // The user's own files outside the folder, which a planted link leads to.
    outside_ = dir_.path() / "outside";
    fs::create_directories(outside_ / "folder");
    write(outside_ / "secret", "the user's own file\n");
    write(outside_ / "folder" / "inside", "in the user's own folder\n");
    top_ = dir_.path() / "own";
    fs::create_directory(top_);
    fs::permissions(top_, fs::perms::all);
  }

  // Hands what stands at `path` (a link itself, not what it leads to) to the other account.
  void as_other(const fs::path& path) const { ASSERT_EQ(::lchown(path.c_str(), other_->pw_uid, other_->pw_gid), 0) << path; }

  // An own folder, open to everyone as a `chmod -R 777` leaves it.
  static void open_folder(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
  }

  test::TempDir dir_;
  const passwd* other_ = nullptr;
  fs::path outside_;
  fs::path top_;
};

// Every entry below `folder` whose name is not one the sweep sets aside, as listing() gives it;
// and the set-aside ones apart, by where they stood and how they came back.
struct Split {
  std::map<std::string, std::string> named;
  std::map<std::string, std::string> aside;  // "where/NAME" -> what listing() says of the entry
};

Split split_aside(const fs::path& folder) {
  Split split;
  for (const auto& [path, what] : listing(folder)) {
    // ".NAME.foreign-PID-N" at any level, and everything below one.
    fs::path where;
    fs::path rest;
    bool aside = false;
    for (const auto& part : fs::path(path)) {
      const std::string name = part.string();
      const auto mark = name.rfind(".foreign-");
      if (!aside && name.starts_with('.') && mark != std::string::npos && mark > 0) {
        where /= name.substr(1, mark - 1);
        aside = true;
      } else if (aside) {
        rest /= part;
      } else {
        where /= part;
      }
    }
    if (aside) {
      split.aside[(rest.empty() ? where : where / rest).string()] = what;
    } else {
      split.named[path] = what;
    }
  }
  return split;
}

// The user's own entries and another account's, side by side at the top, one level down and four
// levels down (the depth of an engine's storage), in a folder left open as `chmod -R 777` leaves
// it. The user's own stay as they were, links too (each still leading where it led, none
// followed); another account's links and special files go; its files and folders are renamed
// aside as they are (what is inside untouched), so no file that may be the user's is lost; the
// own folders are closed to others.
TEST_F(OwnFolderSweepTest, TheUsersOwnStayAsTheyWereAndWhatAnotherAccountLeftGoesOrIsSetAside) {
  enum class After { Stays, Removed, SetAside };
  struct Entry {
    std::string name;
    After after;
    Kind kind;  // as the sweep reports it (not reported when it stays)
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Entry> entries = {
      {"own-file-link", After::Stays, Kind::Link, [&](const fs::path& at) { fs::create_symlink(outside_ / "secret", at); }},
      {"own-folder-link", After::Stays, Kind::Link,
       [&](const fs::path& at) { fs::create_directory_symlink(outside_ / "folder", at); }},
      {"own-dangling-link", After::Stays, Kind::Link, [&](const fs::path& at) { fs::create_symlink(outside_ / "gone", at); }},
      // Into another folder of the user's in the swept one.
      {"own-inner-link", After::Stays, Kind::Link, [&](const fs::path& at) { fs::create_symlink(top_ / "cache" / "entry", at); }},
      {"own-pipe", After::Stays, Kind::Special, [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"file-link", After::Removed, Kind::Link, [&](const fs::path& at) {
         fs::create_symlink(outside_ / "secret", at);
         as_other(at);
       }},
      {"folder-link", After::Removed, Kind::Link, [&](const fs::path& at) {
         fs::create_directory_symlink(outside_ / "folder", at);
         as_other(at);
       }},
      {"dangling-link", After::Removed, Kind::Link, [&](const fs::path& at) {
         fs::create_symlink(outside_ / "gone", at);
         as_other(at);
       }},
      {"pipe", After::Removed, Kind::Special, [&](const fs::path& at) {
         ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
         as_other(at);
       }},
      {"socket", After::Removed, Kind::Special, [&](const fs::path& at) {
         UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(at.native().size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, at.c_str(), at.native().size());
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         as_other(at);
       }},
      {"device", After::Removed, Kind::Special, [&](const fs::path& at) {
         ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         as_other(at);
       }},
      {"foreign-file", After::SetAside, Kind::ForeignFile, [&](const fs::path& at) {
         write(at, "another account's state\n");
         as_other(at);
       }},
      // What is in it stays as it is, a link and a pipe too: nothing in it is opened.
      {"foreign-folder", After::SetAside, Kind::ForeignFolder, [&](const fs::path& at) {
         fs::create_directories(at / "deeper" / "deepest");
         write(at / "state", "another account's state\n");
         write(at / "deeper" / "deepest" / "state", "another account's state\n");
         fs::create_symlink(outside_ / "secret", at / "deeper" / "link");
         ASSERT_EQ(::mkfifo((at / "deeper" / "pipe").c_str(), 0666), 0);
         for (const auto& entry : fs::recursive_directory_iterator(at)) as_other(entry.path());
         fs::permissions(at, fs::perms::all);
         as_other(at);
       }},
  };
  // The user's own: folders left open at every level, files in them (one readable by others).
  const std::vector<fs::path> own_folders = {"a", "a/b", "a/b/c", "a/b/c/d", "cache"};
  for (const auto& folder : own_folders) open_folder(top_ / folder);
  fs::permissions(top_ / "cache", fs::perms(0755));
  write(top_ / "settings", "the user's settings\n");
  fs::permissions(top_ / "settings", fs::perms(0644));
  write(top_ / "a" / "b" / "c" / "d" / "state", "the user's state\n");
  write(top_ / "cache" / "entry", "cached\n");
  std::map<fs::path, Kind> removed;
  std::map<fs::path, Kind> set_aside;
  for (const fs::path& place : {fs::path(), fs::path("a"), fs::path("a/b/c/d")}) {
    for (const auto& entry : entries) {
      SCOPED_TRACE(entry.name);
      const fs::path at = top_ / place / entry.name;
      ASSERT_NO_FATAL_FAILURE(entry.make(at));
      if (entry.after == After::Removed) removed[at] = entry.kind;
      if (entry.after == After::SetAside) set_aside[at] = entry.kind;
    }
  }
  const auto outside_before = listing(outside_);
  const auto before = listing(top_);

  const auto swept = sweep_own_folder(top_);

  ASSERT_TRUE(swept) << swept.error().message();
  std::map<fs::path, Kind> reported_removed;
  std::map<fs::path, Kind> reported_aside;
  for (const auto& entry : swept->entries) {
    ASSERT_NE(entry.outcome, Outcome::Left) << entry.path << ": " << entry.error.message();
    (entry.outcome == Outcome::Removed ? reported_removed : reported_aside)[entry.path] = entry.kind;
    if (entry.outcome == Outcome::SetAside) {
      EXPECT_EQ(entry.aside.parent_path(), entry.path.parent_path());
      EXPECT_TRUE(entry.aside.filename().string().starts_with("." + entry.path.filename().string() + ".foreign-")) << entry.aside;
    }
  }
  EXPECT_EQ(reported_removed, removed);
  EXPECT_EQ(reported_aside, set_aside);
  EXPECT_TRUE(swept->complete());
  // Nothing was written or removed through a link.
  EXPECT_EQ(listing(outside_), outside_before);
  // The user's own entries as they were, the set-aside ones with all that was in them; nothing
  // else.
  std::map<std::string, std::string> stays;
  std::map<std::string, std::string> aside;
  for (const auto& [path, what] : before) {
    const fs::path at = top_ / path;
    const bool below_aside = std::ranges::any_of(set_aside, [&](const auto& e) {
      const auto inside = fs::path(path).lexically_relative(fs::relative(e.first, top_));
      return !inside.empty() && *inside.begin() != "..";
    });
    if (below_aside) {
      aside[path] = what;
    } else if (!removed.contains(at)) {
      stays[path] = what;
    }
  }
  const Split after = split_aside(top_);
  EXPECT_EQ(after.named, stays);
  EXPECT_EQ(after.aside, aside);
  EXPECT_EQ(mode_of(top_ / "settings"), fs::perms(0644));
  EXPECT_EQ(mode_of(top_), fs::perms::owner_all);
  for (const auto& folder : own_folders) EXPECT_EQ(mode_of(top_ / folder), fs::perms::owner_all) << folder;
  EXPECT_EQ(swept->narrowed, own_folders.size() + 1);

  // A second look finds nothing to do: what was set aside is passed over by its name.
  const auto again = sweep_own_folder(top_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->entries.empty());
  EXPECT_EQ(again->narrowed, 0u);
  EXPECT_TRUE(again->complete());
  EXPECT_EQ(split_aside(top_).named, stays);
}

// The folder itself must be the account's own real folder.
TEST_F(OwnFolderSweepTest, OnlyAFolderOfTheAccountsOwnIsSwept) {
  const fs::path link = dir_.path() / "link";
  fs::create_directory_symlink(outside_, link);
  write(outside_ / "link-inside", "x");
  fs::create_symlink(outside_ / "secret", outside_ / "folder" / "a-link");
  const fs::path foreign = dir_.path() / "foreign";
  fs::create_directory(foreign);
  fs::create_symlink(outside_ / "secret", foreign / "a-link");
  as_other(foreign);
  const auto outside_before = listing(outside_);
  EXPECT_EQ(sweep_own_folder(link).error(), std::errc::not_a_directory);
  EXPECT_EQ(sweep_own_folder(outside_ / "secret").error(), std::errc::not_a_directory);
  EXPECT_EQ(sweep_own_folder(foreign).error(), std::errc::permission_denied);
  EXPECT_EQ(listing(outside_), outside_before);
  EXPECT_TRUE(fs::is_symlink(foreign / "a-link"));
  // A folder not there yet holds nothing to take.
  const auto missing = sweep_own_folder(dir_.path() / "missing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->entries.empty());
}

// The sweep of a user who is not root (a real second account, uid 4242), as the client runs it:
// another account's folders, one that keeps the user out of what is in it and one open to all,
// are both renamed within their folder as they are, so the name a program asks for is free and
// nothing in them is touched; a later sweep passes over them by that name and leaves them there.
// The user's own link stays; root's, another account's for this user, goes.
TEST_F(OwnFolderSweepTest, AnotherAccountsFoldersAreSetAsideAsTheyAreUnderANameNobodyAsksFor) {
  constexpr uid_t user = 4242;
  fs::permissions(dir_.path(), fs::perms(0755));
  ASSERT_EQ(::chown(top_.c_str(), user, user), 0);
  const fs::path closed = top_ / "storage";
  fs::create_directory(closed);
  write(closed / "kept", "another account's\n");
  as_other(closed / "kept");
  fs::permissions(closed, fs::perms(0755));
  as_other(closed);
  const fs::path open = top_ / "open-storage";
  fs::create_directory(open);
  write(open / "state", "another account's\n");
  as_other(open / "state");
  fs::permissions(open, fs::perms::all);
  as_other(open);
  const fs::path own_link = top_ / "geoip.metadb";
  fs::create_symlink("../shared/geoip.metadb", own_link);
  ASSERT_EQ(::lchown(own_link.c_str(), user, user), 0);
  const fs::path roots_link = top_ / "cache.db";
  fs::create_symlink(outside_ / "secret", roots_link);

  // The entries one sweep reports, run as the user: "kind outcome path aside" a line.
  const auto sweep_as_user = [&] {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(out[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(100);
      const auto swept = sweep_own_folder(top_);
      if (!swept) ::_exit(101);
      std::string lines;
      for (const auto& entry : swept->entries) {
        lines += std::to_string(static_cast<int>(entry.kind)) + " " + std::to_string(static_cast<int>(entry.outcome)) + " " +
                 entry.path.string() + " " + entry.aside.string() + "\n";
      }
      (void)::write(out[1], lines.data(), lines.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string lines;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::map<std::string, std::string> reported;  // path -> "kind outcome aside"
    std::istringstream in(lines);
    for (std::string kind, outcome, path, aside; in >> kind >> outcome >> path;) {
      std::getline(in, aside);
      reported[path] = kind + " " + outcome + aside;
    }
    return reported;
  };
  const auto aside_of = [&](const fs::path& was) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(top_)) {
      if (entry.path().filename().string().starts_with("." + was.filename().string() + ".foreign-")) found.push_back(entry.path());
    }
    return found;
  };
  const auto said = [](Kind kind, Outcome outcome, const fs::path& aside) {
    return std::to_string(static_cast<int>(kind)) + " " + std::to_string(static_cast<int>(outcome)) + " " + aside.string();
  };

  const auto first = sweep_as_user();

  EXPECT_FALSE(fs::exists(fs::symlink_status(closed)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(open)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(roots_link)));
  EXPECT_EQ(fs::read_symlink(own_link), "../shared/geoip.metadb");
  const auto closed_aside = aside_of(closed);
  const auto open_aside = aside_of(open);
  ASSERT_EQ(closed_aside.size(), 1u);
  ASSERT_EQ(open_aside.size(), 1u);
  EXPECT_EQ(test::read_text_file(closed_aside[0] / "kept"), "another account's\n");
  EXPECT_EQ(test::read_text_file(open_aside[0] / "state"), "another account's\n");
  EXPECT_EQ(first, (std::map<std::string, std::string>{
                       {closed.string(), said(Kind::ForeignFolder, Outcome::SetAside, closed_aside[0])},
                       {open.string(), said(Kind::ForeignFolder, Outcome::SetAside, open_aside[0])},
                       {roots_link.string(), said(Kind::Link, Outcome::Removed, {})}}));

  const auto second = sweep_as_user();

  EXPECT_TRUE(second.empty());
  EXPECT_EQ(aside_of(closed), closed_aside);
  EXPECT_EQ(aside_of(open), open_aside);
  EXPECT_EQ(test::read_text_file(open_aside[0] / "state"), "another account's\n");
  EXPECT_EQ(fs::read_symlink(own_link), "../shared/geoip.metadb");
}

// A tree another account made to hold the start: more of its files than one sweep may change, a
// folder of its own far deeper than the depth and one far wider than anything the sweep reads
// (kept open, so its owner could go on filling it), and the user's own folders deeper than the
// depth. Each sweep ends at its bounds; the next goes on where the last stopped, since what it
// set aside is passed over by its name (more set-aside names than one sweep looks at hold none
// back), until a sweep meets only what stays: the own levels past the depth, reported as not
// looked into. The foreign folders are never entered.
TEST_F(OwnFolderSweepTest, AHostileTreeEndsEachSweepAtItsBoundsAndTheNextGoesOn) {
  const SweepBounds bounds{.depth = 8, .names = 2000, .entries = 100, .changes = 50};
  const fs::path junk = dir_.path() / "junk";
  write(junk, "junk");
  as_other(junk);
  for (int i = 0; i < 500; ++i) fs::create_hard_link(junk, top_ / ("junk-" + std::to_string(i)));
  fs::create_symlink(outside_ / "secret", top_ / "link");
  as_other(top_ / "link");
  {
    fs::create_directory(top_ / "deep");
    UniqueFd at(::open((top_ / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::fchown(at.get(), other_->pw_uid, other_->pw_gid), 0);
    for (int level = 0; level < 100; ++level) {
      ASSERT_EQ(::mkdirat(at.get(), "d", 0777), 0);
      at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(at);
      ASSERT_EQ(::fchown(at.get(), other_->pw_uid, other_->pw_gid), 0);
    }
  }
  fs::create_directory(top_ / "wide");
  for (int i = 0; i < 3000; ++i) fs::create_hard_link(junk, top_ / "wide" / std::to_string(i));
  fs::permissions(top_ / "wide", fs::perms::all);
  as_other(top_ / "wide");
  fs::path own_deep = top_;
  for (int level = 0; level < 12; ++level) open_folder(own_deep /= "own");
  fs::create_symlink(outside_ / "secret", own_deep / "link");
  as_other(own_deep / "link");
  const auto outside_before = listing(outside_);
  fs::path unchecked = top_;
  for (std::size_t level = 0; level <= bounds.depth; ++level) unchecked /= "own";
  const std::map<fs::path, std::pair<Kind, Outcome>> what_stays = {{unchecked, {Kind::Unchecked, Outcome::Left}}};

  std::vector<OwnFolderSweep> sweeps;
  for (int round = 0; round < 40; ++round) {
    auto swept = sweep_own_folder(top_, bounds);
    ASSERT_TRUE(swept) << swept.error().message();
    sweeps.push_back(std::move(*swept));
    std::map<fs::path, std::pair<Kind, Outcome>> reported;
    for (const auto& entry : sweeps.back().entries) reported[entry.path] = {entry.kind, entry.outcome};
    if (!sweeps.back().cut_short && reported == what_stays) break;
  }
  ASSERT_LT(sweeps.size(), 40u);
  EXPECT_GE(sweeps.size(), 500u / bounds.changes);
  // No sweep changed more than it may, nor looked past its bounds.
  for (const auto& sweep : sweeps) {
    EXPECT_LE(std::ranges::count_if(sweep.entries, [](const SweptEntry& e) { return e.outcome != Outcome::Left; }),
              static_cast<std::ptrdiff_t>(bounds.changes));
  }
  EXPECT_TRUE(sweeps.front().cut_short);
  EXPECT_FALSE(sweeps.back().complete());
  // Every name another account left is free; its files and folders are there under another, as
  // they were.
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(fs::exists(fs::symlink_status(top_ / ("junk-" + std::to_string(i))))) << i;
  for (const char* name : {"link", "deep", "wide"}) EXPECT_FALSE(fs::exists(fs::symlink_status(top_ / name))) << name;
  std::size_t aside = 0;
  fs::path wide_aside;
  for (const auto& entry : fs::directory_iterator(top_)) {
    const std::string name = entry.path().filename().string();
    if (name == "own") continue;
    EXPECT_NE(name.find(".foreign-"), std::string::npos) << name;
    ++aside;
    if (name.starts_with(".wide.foreign-")) wide_aside = entry.path();
  }
  EXPECT_EQ(aside, 502u);
  ASSERT_FALSE(wide_aside.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(wide_aside), fs::directory_iterator()), 3000);
  EXPECT_EQ(mode_of(wide_aside), fs::perms::all);
  // The own levels past the depth were not looked into.
  EXPECT_TRUE(fs::is_symlink(own_deep / "link"));
  EXPECT_EQ(listing(outside_), outside_before);
}

}  // namespace
}  // namespace pelio::platform
