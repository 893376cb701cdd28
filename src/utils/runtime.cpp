#include "utils/runtime.h"
#include "utils/runtime_asio.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace pelio {
namespace {

// A pool that starts another thread whenever a task arrives and no worker is free, and lets a
// worker go after it has been idle for a while.
class ElasticPool {
 public:
  explicit ElasticPool(std::size_t max_threads) : max_threads_(max_threads) {}

  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (queue_.size() <= idle_) {
      wake_.notify_one();
    } else if (threads_ < max_threads_) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
  }

  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return drained_.wait_for(lock, timeout, [this] { return running_ == 0 && queue_.empty(); });
  }

  std::size_t busy() const {
    std::lock_guard lock(mutex_);
    return running_ + queue_.size();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool got = wake_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A task's failure stays inside the task; the pool keeps serving the others.
      }
      lock.lock();
      --running_;
      if (running_ == 0 && queue_.empty()) drained_.notify_all();
    }
  }

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
};

struct TimerThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        // A throwing timer handler must not stop every other timer.
      }
    }
  }};
  TimerThread() { thread.detach(); }
};

}  // namespace

struct Runtime::Impl {
  ElasticPool commands{512};
  ElasticPool blocking{512};
};

// Both the runtime and the timer thread live until the process ends: detached workers may
// still be finishing when static destructors run, so they are never destroyed.
Runtime& Runtime::instance() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() : impl_(new Impl) {}

void Runtime::spawn(std::function<void()> task) { impl_->commands.post(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) { impl_->blocking.post(std::move(task)); }

bool Runtime::wait_idle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A command task may hand work to the blocking pool and the other way round: wait until
  // both are drained at the same time.
  for (;;) {
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    if (!impl_->commands.wait_idle(std::max(left(), std::chrono::milliseconds(0)))) return false;
    if (!impl_->blocking.wait_idle(std::max(left(), std::chrono::milliseconds(0)))) return false;
    if (impl_->commands.busy() == 0 && impl_->blocking.busy() == 0) return true;
    if (left().count() <= 0) return false;
  }
}

std::size_t Runtime::busy() const { return impl_->commands.busy() + impl_->blocking.busy(); }

boost::asio::io_context& timer_context() {
  static TimerThread* timers = new TimerThread();
  return timers->io;
}

}  // namespace pelio
