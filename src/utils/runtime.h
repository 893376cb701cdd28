#pragma once
// The client's shared runtime: a pool on which command tasks run, a separate pool for blocking
// work (external tools, disk scans), and one timer thread. The headers stay light; code that
// needs the timer context includes utils/runtime_asio.h.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <type_traits>

namespace pelio {

class Runtime {
 public:
  static Runtime& instance();

  // Starts a command task. The pool grows when every worker is busy, so a slow command never
  // holds up another one.
  void spawn(std::function<void()> task);

  // Starts blocking work on the blocking pool.
  void spawn_blocking(std::function<void()> task);

  // Runs `fn` on the blocking pool and waits for its result.
  template <typename F>
  auto run_blocking(F fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return future.get();
  }

  // Waits until no task is queued or running on either pool (tests use it to wait for
  // background work). Returns false when `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Number of tasks queued or running on both pools.
  std::size_t busy() const;

 private:
  Runtime();
  struct Impl;
  Impl* impl_;
};

}  // namespace pelio
