/*
 * Collects emitted application events and lets a test wait for them. The subscription appends to a
 * state shared with the reader methods, guarded by one mutex, and each arrival wakes wait_for. The
 * events and their hand-out flags are parallel vectors, so they must grow and clear together.
 */
#include "kit/event_recorder.h"

#include <condition_variable>
#include <mutex>

namespace pelio::test {

struct EventRecorder::State {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<RecordedEvent> events;
  std::vector<bool> handed_out;
};

EventRecorder::EventRecorder()
    : state_(std::make_shared<State>()), handle_(std::make_shared<AppHandle>()), previous_(global_app_handle()) {
  // The callback holds its own reference to the state and none to the recorder, so the state lives
  // as long as the callback does.
  auto state = state_;
  subscription_ = handle_->subscribe([state](const std::string& name, const std::string& payload) {
    {
      std::lock_guard lock(state->mutex);
      state->events.push_back({name, payload});
      state->handed_out.push_back(false);
    }
    state->arrived.notify_all();
  });
  set_global_app_handle(handle_);
}

EventRecorder::~EventRecorder() {
  handle_->unsubscribe(subscription_);
  set_global_app_handle(previous_);
}

std::vector<RecordedEvent> EventRecorder::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<RecordedEvent> EventRecorder::named(std::string_view name) const {
  std::vector<RecordedEvent> out;
  // events() returns a copy, so moving out of it leaves the record intact.
  for (auto& event : events()) {
    if (event.name == name) out.push_back(std::move(event));
  }
  return out;
}

std::size_t EventRecorder::count(std::string_view name) const { return named(name).size(); }

std::optional<RecordedEvent> EventRecorder::wait_for(std::string_view name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  std::optional<RecordedEvent> found;
  // The condition is tested before sleeping, so earlier events count. With two "x" events
  // recorded, two calls return the first and the second, and a third waits for another.
  state_->arrived.wait_for(lock, timeout, [&] {
    for (std::size_t i = 0; i < state_->events.size(); ++i) {
      if (!state_->handed_out[i] && state_->events[i].name == name) {
        state_->handed_out[i] = true;
        found = state_->events[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

void EventRecorder::clear() {
  std::lock_guard lock(state_->mutex);
  state_->events.clear();
  state_->handed_out.clear();
}

}  // namespace pelio::test
