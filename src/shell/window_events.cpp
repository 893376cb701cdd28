/*
 * Turns window, tray and second-launch events into calls on the shell host: show, focus, hide or
 * exit. Tray clicks and the tray's show entry meet in show_main_window. No state is kept here;
 * whether the window exists, is minimized or can hide in the tray is asked of the host.
 */
#include "shell/window_events.h"

#include "platform/os_info.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view tray_target = "pelio_lib::tray";
constexpr std::string_view window_target = "pelio_lib";

void emit_visibility(ShellHost& host, bool visible) {
  host.emit(window_visibility_event, visible ? R"({"visible":true})" : R"({"visible":false})");
}

}  // namespace

void show_main_window(ShellHost& host) {
  if (!host.has_window(main_window_label)) return;
  host.show(main_window_label);
  host.focus(main_window_label);
  emit_visibility(host, true);
}

bool on_main_window_event(ShellHost& host, std::string_view label, WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::CloseRequested:
      if (label == main_window_label) {
        if (!host.hides_to_tray()) {
          // Hidden, it could be brought back only by starting the program again, and the core
          // and the system proxy would stay on unseen: closing ends the program.
          log_info(window_target, "Main window closed with no tray to hide in: quitting");
          host.request_exit(0);
          return true;
        }
        host.hide(label);
        emit_visibility(host, false);
        log_info(window_target,
                 "Main window hidden to tray (" + std::string(platform::platform_name()) + ")");
        return true;
      }
      log_info(window_target, "Non-main window closing: " + std::string(label));
      return false;
    case WindowEventKind::FocusGained:
      emit_visibility(host, true);
      return false;
    case WindowEventKind::FocusLost:
      // Losing focus to another window leaves the pages visible; only a minimized window counts as
      // hidden. No answer from the host counts as not minimized, so no event goes out.
      if (host.is_minimized(label).value_or(false)) emit_visibility(host, false);
      return false;
    case WindowEventKind::Other:
      return false;
  }
  return false;
}

void on_tray_menu_event(ShellHost& host, std::string_view id) {
  if (id == tray_quit_id) {
    log_info(tray_target, "Tray: Quit requested");
    host.request_exit(0);
  } else if (id == tray_show_window_id) {
    show_main_window(host);
  } else {
    log_debug(tray_target, "Tray: Unknown menu event: " + std::string(id));
  }
}

void on_tray_icon_event(ShellHost& host, const TrayIconEvent& event) {
  // The button going down and coming up are separate states; acting on the release alone shows the
  // window once per click. A right-button release matches neither test.
  const bool left_release = event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
                            event.state == ButtonState::Up;
  const bool left_double = event.kind == TrayIconEvent::Kind::DoubleClick && event.button == MouseButton::Left;
  if (left_release || left_double) show_main_window(host);
}

bool asks_start_minimized(const std::vector<std::string>& args) {
  // Index 0 is the program itself and is skipped. The match is exact: "--minimized=1" does not
  // count.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == start_minimized_argument) return true;
  }
  return false;
}

// Emits no visibility event of its own; a focus gain that reaches on_main_window_event does.
void on_second_instance(ShellHost& host, const std::vector<std::string>&, const std::string&) {
  if (!host.has_window(main_window_label)) return;
  host.show(main_window_label);
  host.focus(main_window_label);
}

}  // namespace pelio
