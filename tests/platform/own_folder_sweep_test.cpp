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

// What another account can leave in an open folder, each planted at the top, one level down and
// four levels down (the depth of an engine's storage); the user's own files and folders beside
// them.
TEST_F(OwnFolderSweepTest, WhatAnotherAccountLeftGoesFromEveryLevelAndTheUsersOwnStays) {
  struct Plant {
    std::string name;
    Kind kind;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Plant> plants = {
      {"file-link", Kind::Link, [&](const fs::path& at) {
         fs::create_symlink(outside_ / "secret", at);
         as_other(at);
       }},
      {"folder-link", Kind::Link, [&](const fs::path& at) {
         fs::create_directory_symlink(outside_ / "folder", at);
         as_other(at);
       }},
      // The user's own link is no file of the user's either: a program writing by name follows it.
      {"own-link", Kind::Link, [&](const fs::path& at) { fs::create_symlink(outside_ / "secret", at); }},
      {"pipe", Kind::Special, [&](const fs::path& at) {
         ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
         as_other(at);
       }},
      {"socket", Kind::Special, [&](const fs::path& at) {
         UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(at.native().size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, at.c_str(), at.native().size());
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         as_other(at);
       }},
      {"device", Kind::Special, [&](const fs::path& at) {
         ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         as_other(at);
       }},
      {"foreign-file", Kind::ForeignFile, [&](const fs::path& at) {
         write(at, "another account's state\n");
         as_other(at);
       }},
      {"foreign-folder", Kind::ForeignFolder, [&](const fs::path& at) {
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
  const std::map<std::string, std::string> own_files = {
      {"settings", "the user's settings\n"}, {"a/b/c/d/state", "the user's state\n"}, {"cache/entry", "cached\n"}};
  std::map<fs::path, Kind> planted;
  for (const fs::path& place : {fs::path(), fs::path("a"), fs::path("a/b/c/d")}) {
    for (const auto& plant : plants) {
      SCOPED_TRACE(plant.name);
      const fs::path at = top_ / place / plant.name;
      ASSERT_NO_FATAL_FAILURE(plant.make(at));
      planted[at] = plant.kind;
    }
  }
  const auto outside_before = listing(outside_);

  const auto swept = sweep_own_folder(top_);

  ASSERT_TRUE(swept) << swept.error().message();
  std::map<fs::path, Kind> removed;
  for (const auto& entry : swept->entries) {
    EXPECT_EQ(entry.outcome, Outcome::Removed) << entry.path << ": " << entry.error.message();
    removed[entry.path] = entry.kind;
  }
  EXPECT_EQ(removed, planted);
  for (const auto& [at, kind] : planted) EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << at;
  EXPECT_TRUE(swept->complete());
  EXPECT_FALSE(swept->cut_short);
  // Nothing was written or removed through a link.
  EXPECT_EQ(listing(outside_), outside_before);
  // Only the user's own is left: the files as they were (modes too), the folders closed.
  std::map<std::string, std::string> own = own_files;
  for (const auto& folder : own_folders) own[folder.string()] = "<folder>";
  EXPECT_EQ(listing(top_), own);
  EXPECT_EQ(mode_of(top_ / "settings"), fs::perms(0644));
  EXPECT_EQ(mode_of(top_), fs::perms::owner_all);
  for (const auto& folder : own_folders) EXPECT_EQ(mode_of(top_ / folder), fs::perms::owner_all) << folder;
  EXPECT_EQ(swept->narrowed, own_folders.size() + 1);

  // A second look finds nothing to do.
  const auto again = sweep_own_folder(top_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->entries.empty());
  EXPECT_EQ(again->narrowed, 0u);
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

// The sweep of a user who is not root (a real second account, uid 4242): another account's folder
// that keeps the user out of what is in it cannot be emptied. It is renamed within its folder,
// so the name a program asks for is free; a later sweep finds it under that name and leaves it
// there. One the user can empty goes.
TEST_F(OwnFolderSweepTest, AForeignFolderTheUserCannotEmptyIsSetAsideUnderANameNobodyAsksFor) {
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
  const auto aside_names = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(top_)) {
      if (entry.path().filename().string().starts_with(".storage.foreign-")) found.push_back(entry.path());
    }
    return found;
  };
  const std::string folder_kind = std::to_string(static_cast<int>(Kind::ForeignFolder));

  const auto first = sweep_as_user();

  EXPECT_FALSE(fs::exists(fs::symlink_status(closed)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(open)));
  const auto aside = aside_names();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_text_file(aside[0] / "kept"), "another account's\n");
  EXPECT_EQ(first, (std::map<std::string, std::string>{
                       {closed.string(), folder_kind + " " + std::to_string(static_cast<int>(Outcome::SetAside)) + " " +
                                             aside[0].string()},
                       {open.string(), folder_kind + " " + std::to_string(static_cast<int>(Outcome::Removed)) + " "}}));

  const auto second = sweep_as_user();

  EXPECT_EQ(aside_names(), aside);
  EXPECT_EQ(second, (std::map<std::string, std::string>{
                        {aside[0].string(), folder_kind + " " + std::to_string(static_cast<int>(Outcome::SetAside)) + " " +
                                                aside[0].string()}}));
}

// A tree another account made to hold the start: more names than the bound, a folder of its own
// far deeper than the depth, one far wider than what one sweep empties, and the user's own folders
// deeper than the depth. Each sweep ends at its bounds; the next goes on where the last stopped,
// until all that can go is gone; the deep foreign folder stays set aside, the own levels past the
// depth are reported as not looked into.
TEST_F(OwnFolderSweepTest, AHostileTreeEndsEachSweepAtItsBoundsAndTheNextGoesOn) {
  const SweepBounds bounds{.depth = 8, .entries = 100, .emptied = 1000};
  const fs::path junk = dir_.path() / "junk";
  write(junk, "junk");
  as_other(junk);
  for (int i = 0; i < 500; ++i) fs::create_hard_link(junk, top_ / ("junk-" + std::to_string(i)));
  fs::create_symlink(outside_ / "secret", top_ / "link");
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
  as_other(top_ / "wide");
  fs::path own_deep = top_;
  for (int level = 0; level < 12; ++level) open_folder(own_deep /= "own");
  fs::create_symlink(outside_ / "secret", own_deep / "link");
  const auto outside_before = listing(outside_);

  // Sweeps until one meets only what stays: the deep folder set aside, the own levels past the
  // depth.
  std::vector<OwnFolderSweep> sweeps;
  for (int round = 0; round < 40; ++round) {
    auto swept = sweep_own_folder(top_, bounds);
    ASSERT_TRUE(swept) << swept.error().message();
    sweeps.push_back(std::move(*swept));
    if (!sweeps.back().cut_short && sweeps.back().entries.size() == 2 &&
        std::ranges::none_of(sweeps.back().entries, [&](const SweptEntry& e) { return e.path == top_ / "wide"; })) {
      break;
    }
  }
  ASSERT_LT(sweeps.size(), 40u);
  EXPECT_TRUE(sweeps.front().cut_short);
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(fs::exists(fs::symlink_status(top_ / ("junk-" + std::to_string(i))))) << i;
  EXPECT_FALSE(fs::exists(fs::symlink_status(top_ / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(top_ / "deep")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(top_ / "wide")));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(top_)) left.push_back(entry.path().filename().string());
  ASSERT_EQ(left.size(), 2u);
  std::ranges::sort(left);
  EXPECT_TRUE(left[0].starts_with(".deep.foreign-")) << left[0];
  EXPECT_EQ(left[1], "own");
  // The wide folder went over several sweeps, each emptying as much as its bound allows.
  bool wide_set_aside = false;
  for (const auto& sweep : sweeps) {
    for (const auto& entry : sweep.entries) wide_set_aside |= entry.path == top_ / "wide" && entry.outcome == Outcome::SetAside;
  }
  EXPECT_TRUE(wide_set_aside);
  // The last sweep: the own folder below the depth not looked into, the deep one still aside.
  const OwnFolderSweep& last = sweeps.back();
  EXPECT_FALSE(last.complete());
  fs::path unchecked = top_;
  for (std::size_t level = 0; level <= bounds.depth; ++level) unchecked /= "own";
  std::map<fs::path, std::pair<Kind, Outcome>> reported;
  for (const auto& entry : last.entries) reported[entry.path] = {entry.kind, entry.outcome};
  EXPECT_EQ(reported, (std::map<fs::path, std::pair<Kind, Outcome>>{{unchecked, {Kind::Unchecked, Outcome::Left}},
                                                                    {top_ / left[0], {Kind::ForeignFolder, Outcome::SetAside}}}));
  EXPECT_TRUE(fs::is_symlink(own_deep / "link"));
  EXPECT_EQ(listing(outside_), outside_before);
}

}  // namespace
}  // namespace pelio::platform
