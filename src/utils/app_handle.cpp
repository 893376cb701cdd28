/*
 * Keeps the event listeners and the window-exit callbacks, each under its own mutex, and one
 * process-wide handle under a third. Callbacks are copied out under a lock and run after it is
 * released.
 */
#include "utils/app_handle.h"


namespace pelio {

void AppHandle::set_window_exit(WindowExit exit) {
  std::lock_guard lock(exit_mutex_);
  exit_ = std::move(exit);
}

AppHandle::WindowExit AppHandle::window_exit() const {
  std::lock_guard lock(exit_mutex_);
  return exit_;
}

void AppHandle::emit(std::string_view event, std::string payload_json) {
  // The snapshot lets a listener subscribe, unsubscribe or emit without deadlocking on the mutex.
  // The shared pointers keep each function alive during the calls, so a listener removed meanwhile
  // may still receive this event.
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, listener] : listeners_) targets.push_back(listener);
  }
  const std::string name(event);
  for (auto& listener : targets) (*listener)(name, payload_json);
}

int AppHandle::subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  const int id = next_id_++;
  listeners_.emplace_back(id, std::make_shared<Listener>(std::move(listener)));
  return id;
}

void AppHandle::unsubscribe(int id) {
  std::lock_guard lock(mutex_);
  // An unknown id removes nothing.
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

std::size_t AppHandle::listener_count() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

namespace {
std::mutex global_mutex;
std::shared_ptr<AppHandle> global_handle;
}  // namespace

void set_global_app_handle(std::shared_ptr<AppHandle> handle) {
  std::lock_guard lock(global_mutex);
  global_handle = std::move(handle);
}

std::shared_ptr<AppHandle> global_app_handle() {
  std::lock_guard lock(global_mutex);
  return global_handle;
}

bool emit_global(std::string_view event, std::string payload_json) {
  // This copy keeps the handle alive through the emit, even if the global one is replaced.
  auto handle = global_app_handle();
  if (!handle) return false;
  handle->emit(event, std::move(payload_json));
  return true;
}

}  // namespace pelio
