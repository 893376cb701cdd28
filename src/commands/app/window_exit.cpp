// Closing the main window and quitting from the pages: where the desktop shows no tray icon,
// closing the window ends the program, so the pages say so on their close button and offer
// Quit themselves.

#include <nlohmann/json.hpp>

#include "lib/command.h"
#include "utils/app_handle.h"

namespace pelio {
namespace {

// The main window's close and quit as the running program has them; empty without a window.
AppHandle::WindowExit window_exit() {
  auto handle = global_app_handle();
  return handle ? handle->window_exit() : AppHandle::WindowExit{};
}

// "hide": closing the main window hides it to the tray; "quit": it ends the program; null
// where there is no window (the loopback bridge).
CommandResult get_window_close_action(const CommandCall&) {
  const auto exit = window_exit();
  if (!exit.hides_to_tray) return Json(nullptr);
  return Json(exit.hides_to_tray() ? "hide" : "quit");
}

// Ends the program (the shutdown runs as after the tray's Quit); false where there is no window.
CommandResult quit_app(const CommandCall&) {
  const auto exit = window_exit();
  if (!exit.quit) return Json(false);
  exit.quit();
  return Json(true);
}

constexpr CommandEntry entries[] = {
    {"get_window_close_action", get_window_close_action},
    {"quit_app", quit_app},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(app_window_exit){pelio::entries};
