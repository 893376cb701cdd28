/*
 * Exercises write_file_atomic on success, on reported failure and in a writer killed midway, and
 * checks each time that the target holds either the old content or the new content in full. Small
 * helpers read back the bytes, the folder listing and the permission bits for comparison. The
 * tests change process-wide state (umask, file size limit, SIGXFSZ handling), so they either put
 * it back or change it only in a forked child.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/temp_data_home.h"
#include "utils/atomic_file.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Directory iteration has no defined order, so the names are sorted to compare equal to a literal
// list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray special
  // bit would fail the comparison too.
  return st.st_mode & 07777;
}

// Sets the process's file size limit for one scope; writes beyond it fail with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ ends the process; ignored, it lets the write return EFBIG instead.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    // Only the soft limit drops. The hard limit stays, so the destructor can raise the soft one
    // again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit goes back before the handler, so the low limit is never in force together with a
  // handler that may kill the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(AtomicFile, CreatesAndReplacesWithExactlyTheChosenMode) {
  test::TempDir dir;
  const fs::path target = dir.path() / "settings.yaml";
  // This umask would cut 0644 down to 0600, so finding 0644 shows that the mode does not depend on
  // it.
  const mode_t old_umask = ::umask(077);
  ASSERT_TRUE(write_file_atomic(target, "first", fs::perms(0644)));
  ::umask(old_umask);
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0644u);

  ASSERT_TRUE(write_file_atomic(target, std::string(100000, 'x'), fs::perms(0600)));
  EXPECT_EQ(read_file(target), std::string(100000, 'x'));
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(write_file_atomic(target, "", fs::perms(0600)));
  EXPECT_EQ(read_file(target), "");
  // No temporary file is left behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.yaml"});
}

TEST(AtomicFile, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  test::TempDir dir;
  const fs::path target = dir.path() / "data.json";
  ASSERT_TRUE(write_file_atomic(target, "old content", fs::perms(0600)));

  auto missing = write_file_atomic(dir.path() / "no-such-folder" / "x.json", "new", fs::perms(0600));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // The target's name is taken by a folder that is not empty: the rename fails.
  fs::create_directories(dir.path() / "busy" / "child");
  auto busy = write_file_atomic(dir.path() / "busy", "new", fs::perms(0600));
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().find("(os error "), std::string::npos) << busy.error();

  // The disk fills up halfway through the new content.
  {
    // The content is 1 MiB against a limit of 4096 bytes, so the write fails after it has begun.
    FileSizeLimit limit(4096);
    auto full = write_file_atomic(target, std::string(1 << 20, 'n'), fs::perms(0600));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "File too large (os error 27)");
  }
  // Checked after all three failures; "busy" is the folder made above.
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"busy", "data.json"}));
}

TEST(AtomicFile, AProcessKilledMidWriteLeavesTheOldFileWhole) {
  test::TempDir dir;
  const fs::path target = dir.path() / "state.dat";
  ASSERT_TRUE(write_file_atomic(target, "whole old content", fs::perms(0600)));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The kernel kills the writer (SIGXFSZ) once the new file passes 64 KiB.
    std::signal(SIGXFSZ, SIG_DFL);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    rlimit limit{65536, 65536};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)write_file_atomic(target, std::string(4 << 20, 'n'), fs::perms(0600));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that finished its write would reach _exit(0) and fail here, so the test cannot pass
  // without the kill.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(read_file(target), "whole old content");

  // Only a hidden temporary file can remain beside it; a later write still succeeds.
  for (const auto& name : names_in(dir.path())) {
    if (name != "state.dat") {
      EXPECT_TRUE(name.starts_with(".state.dat.tmp-")) << name;
    }
  }
  ASSERT_TRUE(write_file_atomic(target, "next", fs::perms(0600)));
  EXPECT_EQ(read_file(target), "next");
}

}  // namespace
}  // namespace pelio
