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
    if (callback_to_run) callback_to_run();
  }
};

}  // namespace detail

std::pair<StopSender, StopReceiver> make_stop_channel() {
  auto state = std::make_shared<detail::StopState>();
  return {StopSender(state), StopReceiver(state)};
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    if (state_) state_->complete();
    state_ = std::move(other.state_);
  }
  return *this;
}

StopSender::~StopSender() {
  if (state_) state_->complete();
}

void StopSender::send() {
  if (state_) state_->complete();
}

bool StopReceiver::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->ready;
}

void StopReceiver::on_ready(std::function<void()> callback) const {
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
