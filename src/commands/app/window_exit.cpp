// Closing the main window and quitting from the pages: where the desktop shows no tray icon,
// closing the window ends the program, so the pages say so on their close button and offer
// Quit themselves.

#include <nlohmann/json.hpp>

#include "lib/command.h"
#include "utils/app_handle.h"

namespace pelio {
namespace {

// "hide": closing the main window hides it to the tray; "quit": it ends the program; null
// where there is no window (the loopback bridge).
CommandResult get_window_close_action(const CommandCall&) {
  auto handle = global_app_handle();
  const auto exit = handle ? handle->window_exit() : AppHandle::WindowExit{};
  if (!exit.hides_to_tray) return Json(nullptr);
  return Json(exit.hides_to_tray() ? "hide" : "quit");
}

// Ends the program (the shutdown runs as after the tray's Quit); false where there is no window.
CommandResult quit_app(const CommandCall&) {
  auto handle = global_app_handle();
  const auto exit = handle ? handle->window_exit() : AppHandle::WindowExit{};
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
