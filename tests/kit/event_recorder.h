#pragma once
// Installs a fresh global application handle for the test's life and records every event
// emitted through it; the earlier handle comes back on destruction.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/app_handle.h"

namespace pelio::test {

struct RecordedEvent {
  std::string name;
  std::string payload;  // the JSON text as emitted
};

class EventRecorder {
 public:
  EventRecorder();
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  std::shared_ptr<AppHandle> handle() const { return handle_; }
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> named(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // Waits until an event `name` has been emitted (counting those before the call) and gives the
  // first one not yet handed out by wait_for; none on time-out.
  std::optional<RecordedEvent> wait_for(std::string_view name,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<AppHandle> handle_;
  std::shared_ptr<AppHandle> previous_;
  int subscription_ = 0;
};

}  // namespace pelio::test
