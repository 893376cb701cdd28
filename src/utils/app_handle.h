#pragma once
// The global application handle: how code without a window of its own reaches the application,
// above all to send named events to every window (and to every loopback-bridge listener).
// The setup sequence stores it once; until then global_app_handle() is empty.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelio {

class AppHandle {
 public:
  using Listener = std::function<void(const std::string& event, const std::string& payload_json)>;

  // Sends an event with a JSON payload (given as its text) to every listener.
  void emit(std::string_view event, std::string payload_json);

  // A listener receives every event emitted after it subscribed, on the emitting thread.
  int subscribe(Listener listener);
  void unsubscribe(int id);
  // How many listeners are subscribed now.
  std::size_t listener_count() const;

  // What closing the main window does, and how the pages end the program. Set by the desktop
  // window (callable from any thread); the loopback bridge sets none, as a browser tab has no
  // program of its own to end.
  struct WindowExit {
    std::function<bool()> hides_to_tray;  // false: closing the main window ends the program
    std::function<void()> quit;           // ends the program as the tray's Quit does
  };
  void set_window_exit(WindowExit exit);
  WindowExit window_exit() const;

 private:
  mutable std::mutex exit_mutex_;
  WindowExit exit_;
  mutable std::mutex mutex_;
  int next_id_ = 1;
  std::vector<std::pair<int, std::shared_ptr<Listener>>> listeners_;
};

void set_global_app_handle(std::shared_ptr<AppHandle> handle);
std::shared_ptr<AppHandle> global_app_handle();

// Emits through the global handle when it is set; returns false when it is not.
bool emit_global(std::string_view event, std::string payload_json);

}  // namespace pelio
