#include "shell/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <httplib.h>

#include "utils/log.h"

namespace pelio {
namespace {

// What the workers share. They hold it themselves, so the last one to end may still touch it
// after the pool is gone.
struct PoolState {
  explicit PoolState(WorkerPoolLimits l) : limits(l) {}
  const WorkerPoolLimits limits;
  std::mutex mutex;
  std::condition_variable work_cv;
  std::condition_variable ended_cv;
  std::deque<std::function<void()>> jobs;
  std::size_t workers = 0;
  std::size_t waiting = 0;
  bool stopping = false;
};

void work(const std::shared_ptr<PoolState>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->waiting;
    const bool woken = state->work_cv.wait_for(lock, state->limits.idle_timeout,
                                               [&] { return !state->jobs.empty() || state->stopping; });
    --state->waiting;
    if (!woken || state->jobs.empty()) break;  // idle for long enough, or stopping with nothing left
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  --state->workers;
  state->ended_cv.notify_all();
}

class WorkerPool final : public httplib::TaskQueue {
 public:
  explicit WorkerPool(WorkerPoolLimits limits) : state_(std::make_shared<PoolState>(limits)) {}
  ~WorkerPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(state_->mutex);
    state_->jobs.push_back(std::move(fn));
    // Every waiting worker is spoken for by a queued job: one more is needed.
    if (state_->jobs.size() > state_->waiting && state_->workers < state_->limits.max_workers) {
      try {
        std::thread([state = state_] { work(state); }).detach();
        ++state_->workers;
      } catch (const std::system_error& e) {
        // No thread to be had: the job waits for a worker that is running already.
        log_warn("pelio_lib::bridge", std::string("cannot start a bridge worker: ") + e.what());
      }
    }
    lock.unlock();
    state_->work_cv.notify_one();
  }

  // As the library's own pool: the jobs queued so far still run, then every worker ends.
  void shutdown() override {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->work_cv.notify_all();
    state_->ended_cv.wait(lock, [this] { return state_->workers == 0; });
  }

  std::size_t live() {
    std::lock_guard lock(state_->mutex);
    return state_->workers;
  }

 private:
  std::shared_ptr<PoolState> state_;
};

}  // namespace

httplib::TaskQueue* make_worker_pool(WorkerPoolLimits limits) { return new WorkerPool(limits); }

std::size_t live_workers(httplib::TaskQueue& pool) { return static_cast<WorkerPool&>(pool).live(); }

}  // namespace pelio
