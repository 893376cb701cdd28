// The bridge's workers: as many as the connections that run at once, up to the limit, and none
// once they have been idle for a while.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "kit/child_process.h"
#include "shell/worker_pool.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their worker until released, as a keep-alive connection or an event stream does.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  int finished = 0;

  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mutex);
      ++started;
      cv.notify_all();
      cv.wait(lock, [this] { return open; });
      ++finished;
      cv.notify_all();
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  int count_started() {
    std::lock_guard lock(mutex);
    return started;
  }
  int count_finished() {
    std::lock_guard lock(mutex);
    return finished;
  }
};

TEST(WorkerPool, RunsAsManyHeldJobsAtOnceAsTheLimitAllowsAndEndsIdleWorkers) {
  struct Case {
    std::size_t limit;
    int jobs;
  };
  for (const Case c : {Case{64, 40}, Case{3, 5}, Case{1, 3}}) {
    SCOPED_TRACE(c.limit);
    std::unique_ptr<httplib::TaskQueue> pool(make_worker_pool({c.limit, 50ms}));
    EXPECT_EQ(live_workers(*pool), 0u);  // nothing started before the first connection
    Gate gate;
    for (int i = 0; i < c.jobs; ++i) pool->enqueue(gate.job());
    const int at_once = std::min<int>(c.jobs, static_cast<int>(c.limit));
    ASSERT_TRUE(test::wait_until([&] { return gate.count_started() == at_once; }));
    EXPECT_EQ(live_workers(*pool), static_cast<std::size_t>(at_once));
    gate.release();
    // The queued ones run on the workers that came free; then the idle workers end.
    ASSERT_TRUE(test::wait_until([&] { return gate.count_finished() == c.jobs; }));
    EXPECT_EQ(gate.count_started(), c.jobs);
    EXPECT_TRUE(test::wait_until([&] { return live_workers(*pool) == 0; }));
  }
}

TEST(WorkerPool, AFreeWorkerTakesTheNextJobInsteadOfANewOne) {
  std::unique_ptr<httplib::TaskQueue> pool(make_worker_pool({64, 10s}));
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    pool->enqueue([&] { ++done; });
    ASSERT_TRUE(test::wait_until([&] { return done == i + 1; }));
  }
  // Each job came after the one before had finished: one worker did them all.
  EXPECT_EQ(live_workers(*pool), 1u);
}

TEST(WorkerPool, ShutdownRunsTheQueuedJobsAndWaitsForEveryWorker) {
  std::unique_ptr<httplib::TaskQueue> pool(make_worker_pool({2, 10s}));
  Gate gate;
  auto ran = std::make_shared<std::atomic<int>>(0);
  pool->enqueue(gate.job());
  pool->enqueue(gate.job());
  for (int i = 0; i < 5; ++i) pool->enqueue([ran] { ++*ran; });  // queued behind the held ones
  ASSERT_TRUE(test::wait_until([&] { return gate.count_started() == 2; }));
  std::thread releaser([&] { gate.release(); });
  pool->shutdown();
  releaser.join();
  EXPECT_EQ(ran->load(), 5);
  EXPECT_EQ(gate.count_finished(), 2);
  EXPECT_EQ(live_workers(*pool), 0u);
}

}  // namespace
}  // namespace pelio
