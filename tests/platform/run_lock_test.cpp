// The run lock: one holder at a time, a link in its place refused, what another account left in
// its place replaced, and let go when its holder ends however it ends (here killed).

#include "platform/run_lock.h"

#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "kit/temp_data_home.h"

namespace pelio::test {
namespace {

TEST(RunLock, OneHolderAtATimeAndAKilledHolderLetsGo) {
  TempDir dir;
  const auto file = dir.path() / ".run.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto taken = platform::RunLock::take(file);
    const char byte = taken && *taken ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'y');

  auto refused = platform::RunLock::take(file);
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(*refused, nullptr);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  auto taken = platform::RunLock::take(file);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  ASSERT_NE(*taken, nullptr);
  // Held here now: a second take, even of this process, is refused until this one goes.
  EXPECT_EQ(*platform::RunLock::take(file), nullptr);
  taken->reset();
  EXPECT_NE(*platform::RunLock::take(file), nullptr);
}

TEST(RunLock, ALinkInItsPlaceIsRefused) {
  TempDir dir;
  const auto target = dir.path() / "target";
  std::filesystem::create_symlink(target, dir.path() / ".run.lock");
  auto taken = platform::RunLock::take(dir.path() / ".run.lock");
  EXPECT_FALSE(taken.has_value());
  EXPECT_FALSE(std::filesystem::exists(target)) << "nothing is made through the link";
}

// Another account's file or pipe under the name, held locked by a process of its own for as long
// as it likes, would pass for a live run and keep every start from taking back what an earlier
// one left: it is taken out, and the lock made anew as the account's own.
TEST(RunLock, WhatAnotherAccountLeftInItsPlaceIsNoRunOfThisAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting as another account needs root";
  const passwd* other = ::getpwnam("nobody");
  if (other == nullptr) GTEST_SKIP() << "no account \"nobody\" to plant as";
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "a pipe" : "a file");
    TempDir dir;
    const auto file = dir.path() / ".run.lock";
    if (pipe) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0);
    } else {
      ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0666)), 0);
    }
    ASSERT_EQ(::chown(file.c_str(), other->pw_uid, other->pw_gid), 0);
    const int planted = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(planted, 0);
    ASSERT_EQ(::flock(planted, LOCK_EX | LOCK_NB), 0);

    auto taken = platform::RunLock::take(file);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_NE(*taken, nullptr) << "another account's lock passed for a live run";
    struct stat now{};
    ASSERT_EQ(::lstat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_uid, ::geteuid());
    EXPECT_TRUE(S_ISREG(now.st_mode));
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    ::close(planted);
  }
}

}  // namespace
}  // namespace pelio::test
