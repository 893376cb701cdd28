#pragma once
// The main window lives in the tray: closing it hides it, and the tray icon, its menu and a
// second launch of the program bring it back. Where the desktop shows no tray icon (no
// status-notifier host), closing it ends the program. The pages learn about it through the event
// "window-visibility" {"visible": bool}.

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_host.h"
#include "shell/tray.h"

namespace pelio {

inline constexpr std::string_view window_visibility_event = "window-visibility";

enum class WindowEventKind { CloseRequested, FocusGained, FocusLost, Other };

// Shows and focuses the main window and tells the pages it is visible. Each of the three
// operations is attempted even when an earlier one failed.
void show_main_window(ShellHost& host);

// Returns true when the close must be prevented (the main window hides to the tray instead, or,
// where the desktop shows no tray icon, the program ends).
bool on_main_window_event(ShellHost& host, std::string_view label, WindowEventKind kind);

void on_tray_menu_event(ShellHost& host, std::string_view id);
void on_tray_icon_event(ShellHost& host, const TrayIconEvent& event);

// The log-on entry starts the program with this argument: the main window then waits hidden in
// the tray where the desktop shows one.
inline constexpr std::string_view start_minimized_argument = "--minimized";

// Whether a command line (the program first) asks for a start in the tray.
bool asks_start_minimized(const std::vector<std::string>& args);

// A second launch of the program, handed over by the single-instance guard. Its arguments
// and working folder are not used.
void on_second_instance(ShellHost& host, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace pelio
