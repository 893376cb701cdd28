/*
 * Sender and receiver share one state: a mutex, a flag and at most one callback. Sending,
 * destroying the sender or assigning over it all complete that state. Only the first completion
 * counts, and the flag never turns back.
 */
#include "system/stop_channel.h"

#include <mutex>

namespace pelio {
namespace detail {

struct StopState {
  std::mutex mutex;
  bool ready = false;
  std::function<void()> callback;

  void complete() {
    std::function<void()> callback_to_run;
    {
      std::lock_guard lock(mutex);
      if (ready) return;
      ready = true;
      callback_to_run = std::move(callback);
      callback = nullptr;
    }
    // Runs after the lock is released: a callback that calls ready() or on_ready() takes the same
    // non-recursive mutex and would otherwise deadlock.
    if (callback_to_run) callback_to_run();
  }
};

}  // namespace detail

std::pair<LoopStopSender, LoopStopReceiver> make_stop_channel() {
  auto state = std::make_shared<detail::StopState>();
  return {LoopStopSender(state), LoopStopReceiver(state)};
}

LoopStopSender& LoopStopSender::operator=(LoopStopSender&& other) noexcept {
  if (this != &other) {
    if (state_) state_->complete();
    state_ = std::move(other.state_);
  }
  return *this;
}

LoopStopSender::~LoopStopSender() {
  if (state_) state_->complete();
}

void LoopStopSender::send() {
  if (state_) state_->complete();
}

bool LoopStopReceiver::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->ready;
}

void LoopStopReceiver::on_ready(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->ready) {
      state_->callback = std::move(callback);
      return;
    }
  }
  if (callback) callback();
}

}  // namespace pelio
