// The pause a polling loop rests in between polls: it lasts its length unless woken, a wake from
// another thread ends it at once, a wake given before the pause begins is not lost, and a wake
// taken back leaves the next pause whole.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/wakeable_sleep.h"

namespace pelio::test {
namespace {

using namespace std::chrono_literals;

// Longer than any test run: a sleep that is not woken fails the test by its time-out.
constexpr std::chrono::milliseconds forever = std::chrono::hours(24 * 365);

// Sleeps `rest` for ever on another thread and wakes it from this one: what that sleep answered.
bool woken_from_another_thread(platform::WakeableSleep& rest) {
  std::promise<void> sleeping;
  auto woken = std::async(std::launch::async, [&] {
    sleeping.set_value();
    return rest.sleep_for(forever);
  });
  sleeping.get_future().wait();
  rest.wake();
  return woken.get();
}

TEST(WakeableSleep, APauseThatIsNotWokenLastsItsLengthAndSaysSo) {
  platform::WakeableSleep rest;
  for (const auto pause : {0ms, 1ms, 30ms}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rest.sleep_for(pause));
    EXPECT_GE(std::chrono::steady_clock::now() - start, pause);
  }
}

TEST(WakeableSleep, AWakeFromAnotherThreadEndsALongPause) {
  platform::WakeableSleep rest;
  EXPECT_TRUE(woken_from_another_thread(rest));
}

TEST(WakeableSleep, AWakeBeforeThePauseIsKeptForEveryLaterPause) {
  platform::WakeableSleep rest;
  rest.wake();
  rest.wake();  // a second wake changes nothing
  EXPECT_TRUE(rest.sleep_for(forever));
  EXPECT_TRUE(rest.sleep_for(forever));
  EXPECT_TRUE(rest.sleep_for(0ms));
}

TEST(WakeableSleep, AClearedWakeNoLongerEndsAPauseButALaterOneDoes) {
  platform::WakeableSleep rest;
  rest.clear();  // nothing to take back
  EXPECT_FALSE(rest.sleep_for(1ms));
  rest.wake();
  rest.wake();
  rest.clear();  // both taken back at once
  EXPECT_FALSE(rest.sleep_for(20ms));
  EXPECT_TRUE(woken_from_another_thread(rest));
}

}  // namespace
}  // namespace pelio::test
