// The polling loops under the streams: loops of one interval started apart come to share their
// wake-ups on the one polling thread, a loop of a long interval is not pulled forward by a short
// one, and a stop, a poll that finds its stream stopped, a poll that throws and a slow poll each
// touch only what they should.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "events/emitter.h"
#include "kit/log_capture.h"
#include "utils/stop_channel.h"

namespace pelio::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const StreamNames first_names{"pelio::test", "First"};
const StreamNames second_names{"pelio::test", "Second"};

// What a loop's polls saw: when each ran, and on which thread.
struct PollRecord {
  std::mutex lock;
  std::vector<Steady::time_point> times;
  std::vector<std::thread::id> threads;

  void add() {
    std::lock_guard guard(lock);
    times.push_back(Steady::now());
    threads.push_back(std::this_thread::get_id());
  }
  std::size_t count() {
    std::lock_guard guard(lock);
    return times.size();
  }
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(PollingLoops, LoopsOfOneIntervalStartedApartShareTheirWakeUps) {
  LogCapture logs;
  PollRecord first;
  PollRecord second;
  auto [first_stop, first_receiver] = make_stop_channel();
  auto [second_stop, second_receiver] = make_stop_channel();
  run_polling_loop(200ms, std::move(first_receiver), first_names, [&] { first.add(); return true; });
  std::this_thread::sleep_for(70ms);
  const auto second_started = Steady::now();
  run_polling_loop(200ms, std::move(second_receiver), second_names, [&] { second.add(); return true; });
  ASSERT_TRUE(wait_until([&] { return second.count() >= 4 && first.count() >= 5; }, 10s));
  first_stop.send();
  second_stop.send();
  ASSERT_TRUE(logs.wait_for("First polling loop exited", 5s));
  ASSERT_TRUE(logs.wait_for("Second polling loop exited", 5s));

  std::lock_guard a(first.lock);
  std::lock_guard b(second.lock);
  // Its first poll came with the other's, at least half an interval after its start.
  EXPECT_GE(second.times[0] - second_started, 100ms);
  // From then on every poll of the second falls in a wake-up of the first, on the same thread.
  for (std::size_t i = 0; i < second.times.size(); ++i) {
    const auto near = std::ranges::any_of(first.times, [&](Steady::time_point t) {
      const auto gap = t > second.times[i] ? t - second.times[i] : second.times[i] - t;
      return gap < 30ms;
    });
    EXPECT_TRUE(near) << "poll " << i << " of the second loop had a wake-up of its own";
    EXPECT_EQ(second.threads[i], first.threads[0]);
  }
}

TEST(PollingLoops, ALongIntervalIsNotPulledForwardByAShortOne) {
  LogCapture logs;
  PollRecord quick;
  std::atomic<int> slow_polls{0};
  auto [quick_stop, quick_receiver] = make_stop_channel();
  auto [slow_stop, slow_receiver] = make_stop_channel();
  run_polling_loop(1h, std::move(slow_receiver), second_names, [&] { ++slow_polls; return true; });
  run_polling_loop(20ms, std::move(quick_receiver), first_names, [&] { quick.add(); return true; });
  ASSERT_TRUE(wait_until([&] { return quick.count() >= 20; }, 10s));
  EXPECT_EQ(slow_polls.load(), 0);
  // Nor by a short one's half-interval pull: the short one's own polls keep their pace.
  {
    std::lock_guard guard(quick.lock);
    for (std::size_t i = 1; i < quick.times.size(); ++i) EXPECT_GE(quick.times[i] - quick.times[i - 1], 10ms);
  }
  slow_stop.send();
  quick_stop.send();
  EXPECT_TRUE(logs.wait_for("Second polling loop received stop signal", 5s));
  EXPECT_TRUE(logs.wait_for("First polling loop exited", 5s));
}

TEST(PollingLoops, AStoppedAThrowingAndASlowPollEachTouchOnlyTheirOwnLoop) {
  LogCapture logs;
  PollRecord steady;
  std::atomic<int> ending_polls{0};
  std::atomic<int> throwing_polls{0};
  auto [steady_stop, steady_receiver] = make_stop_channel();
  auto [ending_stop, ending_receiver] = make_stop_channel();
  auto [throwing_stop, throwing_receiver] = make_stop_channel();
  const StreamNames ending_names{"pelio::test", "Ending"};
  const StreamNames throwing_names{"pelio::test", "Throwing"};
  run_polling_loop(30ms, std::move(steady_receiver), first_names, [&] { steady.add(); return true; });
  // Answers false at its second poll (its stream found stopped), after a poll of 300 ms.
  run_polling_loop(30ms, std::move(ending_receiver), ending_names, [&] {
    if (++ending_polls == 1) std::this_thread::sleep_for(300ms);
    return ending_polls < 2;
  });
  run_polling_loop(30ms, std::move(throwing_receiver), throwing_names, [&]() -> bool {
    ++throwing_polls;
    throw std::runtime_error("controller answer unreadable");
  });
  ASSERT_TRUE(logs.wait_for("Ending polling loop exited", 5s));
  ASSERT_TRUE(wait_until([&] { return throwing_polls >= 5; }, 5s));
  EXPECT_GE(logs.count(LogLevel::Warn, "Throwing poll failed: controller answer unreadable"), 5u);
  EXPECT_EQ(ending_polls.load(), 2);
  EXPECT_EQ(logs.count(LogLevel::Debug, "Ending polling loop received stop signal"), 0u);

  // The slow poll held the others back, and they went on after it.
  const std::size_t before = steady.count();
  ASSERT_TRUE(wait_until([&] { return steady.count() >= before + 5; }, 5s));
  {
    std::lock_guard guard(steady.lock);
    const auto longest = [&] {
      Steady::duration gap{};
      for (std::size_t i = 1; i < steady.times.size(); ++i) gap = std::max(gap, steady.times[i] - steady.times[i - 1]);
      return gap;
    }();
    EXPECT_GE(longest, 250ms);
  }

  // A stop ends its loop at once, however the others stand.
  steady_stop.send();
  ASSERT_TRUE(logs.wait_for("First polling loop exited", 5s));
  const std::size_t after_stop = steady.count();
  const int throwing_before = throwing_polls.load();
  ASSERT_TRUE(wait_until([&] { return throwing_polls >= throwing_before + 5; }, 5s));
  EXPECT_EQ(steady.count(), after_stop);
  throwing_stop.send();
  EXPECT_TRUE(logs.wait_for("Throwing polling loop exited", 5s));
  ending_stop.send();  // its loop is gone already: nothing happens
}

}  // namespace
}  // namespace pelio::test
