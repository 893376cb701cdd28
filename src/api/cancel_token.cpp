/*
 * Runs the wakers under the same mutex that guards their map, so remove_waker waits for a running
 * wake to end.
 */
#include "api/cancel_token.h"

namespace pelio {

void CancelToken::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  // The mutex is held here, so a waker must not call add_waker or remove_waker.
  for (auto& [id, wake] : wakers_) wake();
}

std::uint64_t CancelToken::add_waker(std::function<void()> wake) const {
  std::lock_guard lock(mutex_);
  if (cancelled_.load(std::memory_order_acquire)) wake();
  const auto id = next_id_++;
  wakers_.emplace(id, std::move(wake));
  return id;
}

void CancelToken::remove_waker(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  wakers_.erase(id);
}

}  // namespace pelio
