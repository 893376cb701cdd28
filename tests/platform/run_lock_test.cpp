// The run lock: one holder at a time, a link in its place refused, and let go when its holder
// ends however it ends (here killed).

#include "platform/run_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace pelio::test
