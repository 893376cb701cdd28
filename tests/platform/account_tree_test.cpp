// Removing a folder an account held: whatever its depth, never through a link, and at once
// when it is a bounded folder (a file system of its own), with what was bound into it read-only.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>

#include "kit/root_scratch.h"
#include "kit/temp_data_home.h"
#include "platform/bounded_folder.h"
#include "platform/file_access.h"
#include "platform/linux/fd.h"

namespace pelio::platform {
namespace {

namespace fs = std::filesystem;

class AccountTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the runtime folder must be root's alone; run the tests as root";
    base = std::make_unique<test::TempDir>(test::root_only_scratch());
    outside = base->path() / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "keep") << "kept\n";
    folder = base->path() / "core-1000";
    fs::create_directory(folder);
  }
  std::unique_ptr<test::TempDir> base;
  fs::path outside;
  fs::path folder;
};

// Trees deeper than a descriptor per level would allow (the process may hold 1,024), wide
// folders, and at every tenth level links to a folder and a file outside.
TEST_F(AccountTree, ATreeOfAnyDepthGoesWithoutFollowingALink) {
  struct Case {
    int depth;
    int width;
  };
  for (const Case c : {Case{1, 500}, Case{300, 3}, Case{3000, 1}}) {
    SCOPED_TRACE(std::to_string(c.depth) + " levels");
    fs::create_directory(folder);
    UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < c.depth; ++level) {
      for (int i = 0; i < c.width; ++i) {
        const std::string name = "f" + std::to_string(i);
        UniqueFd file(::openat(at.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      }
      if (level % 10 == 0) {
        ASSERT_EQ(::symlinkat(outside.c_str(), at.get(), "folder-link"), 0);
        ASSERT_EQ(::symlinkat((outside / "keep").c_str(), at.get(), "file-link"), 0);
      }
      ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0);
      at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(at);
    }
    at.reset();
    const auto removed = remove_account_tree(folder);
    EXPECT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_EQ(std::distance(fs::directory_iterator(base->path()), fs::directory_iterator()), 1);
    std::ifstream kept(outside / "keep");
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "kept");
  }
}

// A process still working inside moves folders about while the tree is removed (the walk then
// meets ".." that is not where it came from): what lies outside stays, and the tree goes.
TEST_F(AccountTree, FoldersMovedAboutDuringTheRemovalNeverLeadOutside) {
  fs::path deep = folder;
  for (int level = 0; level < 200; ++level) {
    fs::create_directory(deep / "a");
    fs::create_directory(deep / "b");
    std::ofstream(deep / "a" / "file") << "x";
    deep /= "a";
  }
  const auto gone_folder = [&] {
    for (const auto& entry : fs::directory_iterator(base->path())) {
      if (entry.path().filename().string().starts_with(".core-1000.gone-")) return entry.path();
    }
    return fs::path();
  };
  std::atomic<bool> done{false};
  std::thread mover([&] {
    // At every level it finds, moves the folder below "a" over into its sibling "b" and back,
    // in the folder under its new name too.
    while (!done.load()) {
      fs::path at = gone_folder();
      for (int level = 0; !at.empty() && level < 200 && !done.load(); ++level) {
        ::rename((at / "a" / "a").c_str(), (at / "b" / "moved").c_str());
        ::rename((at / "b" / "moved").c_str(), (at / "a" / "a").c_str());
        at /= "a";
      }
    }
  });
  const auto removed = remove_account_tree(folder);
  done.store(true);
  mover.join();
  EXPECT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(std::distance(fs::directory_iterator(base->path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_regular_file(outside / "keep"));
}

// A bounded folder takes no more than its bound; what is bound into it can be neither changed nor
// removed from inside; removing the folder detaches both, also while a descriptor inside stays
// open, and the shared file stays.
TEST_F(AccountTree, ABoundedFolderGoesWholeWithWhatWasBoundIntoIt) {
  ASSERT_TRUE(bound_folder(folder, 1 << 20, 64)) << "no tmpfs could be mounted here";
  const auto shared = base->path() / "geoip.metadb";
  std::ofstream(shared) << "database\n";
  const auto placed = folder / "geoip.metadb";
  ASSERT_TRUE(place_read_only(shared, placed));

  UniqueFd filler(::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const std::string chunk(64 * 1024, 'x');
  std::size_t written = 0;
  while (written < (4u << 20) && ::write(filler.get(), chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) {
    written += chunk.size();
  }
  EXPECT_LE(written, 1u << 20);
  EXPECT_EQ(::open(placed.c_str(), O_WRONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_NE(::unlink(placed.c_str()), 0);
  struct stat st{};
  ASSERT_EQ(::stat(placed.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  const auto removed = remove_account_tree(folder);
  EXPECT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(std::distance(fs::directory_iterator(base->path()), fs::directory_iterator()), 2);  // outside, shared
  filler.reset();
  EXPECT_TRUE(fs::is_regular_file(shared));
  std::ifstream again(shared);
  std::string text;
  std::getline(again, text);
  EXPECT_EQ(text, "database");
}

}  // namespace
}  // namespace pelio::platform
