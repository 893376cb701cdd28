// The run lock on Windows: one holder at a time, free again once its handle is gone.

#include "platform/run_lock.h"

#include <gtest/gtest.h>

#include "windows/windows_kit.h"

namespace pelio::test {
namespace {

TEST(RunLock, OneHolderAtATime) {
  TempFolder dir;
  const auto file = dir.path() / ".run.lock";
  auto taken = platform::RunLock::take(file);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  ASSERT_NE(*taken, nullptr);
  auto refused = platform::RunLock::take(file);
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(*refused, nullptr);
  taken->reset();
  auto again = platform::RunLock::take(file);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_NE(*again, nullptr);
}

}  // namespace
}  // namespace pelio::test
