#pragma once
// What the start-up, window and tray logic needs of the desktop framework. The GTK front door
// implements it; tests use a recording fake. Every window operation names the window by its
// label and does nothing (returning false) when no window has it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelio {

class AppHandle;

inline constexpr std::string_view main_window_label = "main";

class ShellHost {
 public:
  virtual ~ShellHost() = default;

  virtual bool has_window(std::string_view label) const = 0;
  // Each returns false when the operation failed or the window does not exist.
  virtual bool set_decorations(std::string_view label, bool on) = 0;
  virtual bool set_shadow(std::string_view label, bool on) = 0;
  virtual bool show(std::string_view label) = 0;
  virtual bool hide(std::string_view label) = 0;
  virtual bool focus(std::string_view label) = 0;
  // Nothing when the question cannot be answered.
  virtual std::optional<bool> is_minimized(std::string_view label) const = 0;

  // Sends an event with a JSON payload to every web view (and every other listener).
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Asks the event loop to end; the exit event follows.
  virtual void request_exit(int code) = 0;
  // Whether a hidden main window can be brought back from a tray icon the user sees. Where it
  // cannot, closing the main window ends the program instead of hiding it.
  virtual bool hides_to_tray() const { return true; }

  virtual std::shared_ptr<AppHandle> app_handle() = 0;
  // The application's data folder, as the framework's path resolver gives it.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
};

}  // namespace pelio
