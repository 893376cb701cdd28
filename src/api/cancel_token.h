#pragma once
// A cancellation token shared by the requests of one race. Cancelling it wakes every request
// that registered a waker, so an abandoned transfer stops at once instead of at its next poll.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace pelio {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Marks the token cancelled and calls every registered waker once.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Registers `wake`, called once on cancel() (at once when the token is already cancelled).
  // The id removes it again; after remove() returns the waker is never called.
  std::uint64_t add_waker(std::function<void()> wake) const;
  void remove_waker(std::uint64_t id) const;

 private:
  std::atomic<bool> cancelled_{false};
  // Listening for the cancellation is no change of the token's state: a request holds it const.
  mutable std::mutex mutex_;
  mutable std::uint64_t next_id_ = 1;
  mutable std::map<std::uint64_t, std::function<void()>> wakers_;
};

}  // namespace pelio
