#pragma once
// The saved window state: only each window's position, kept in ".window-state.json" as
// {"main": {"x": 120, "y": 80}}. A position is saved only while the window is neither
// minimised nor maximised, so a window maximised at exit comes back at its last normal place.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelio {

inline constexpr std::string_view window_state_file_name = ".window-state.json";

struct WindowPosition {
  int x = 0;
  int y = 0;
  bool operator==(const WindowPosition&) const = default;
};

// The saved positions; a missing or unreadable file gives none, and so does a file whose folder is
// not the account's own (a link, another account's folder: utils/private_file.h), which a save
// refuses too.
std::map<std::string, WindowPosition> load_window_positions(const std::filesystem::path& file);
std::optional<WindowPosition> load_window_position(const std::filesystem::path& file, std::string_view label);

// Records one window's position, keeping the other windows' entries. False when the file could
// not be written.
bool save_window_position(const std::filesystem::path& file, std::string_view label, WindowPosition position);

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// The size a window opens at: the saved size when both its sides are positive, else the declared
// one; then shrunk side by side to the screen's work area (when known), so no edge starts beyond
// the screen where the user could not reach it.
WindowSize opening_window_size(std::optional<WindowSize> saved, WindowSize declared, std::optional<WindowSize> screen);

// A window's or a work area's place on the screen: its top left corner and its size.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// Where a window stands once kept inside a work area that changed (a panel appeared or grew): a
// side larger than the area's shrinks to it, then the window moves in as little as it takes. A
// window already inside stays where it is; an empty area or window changes nothing.
ScreenRect keep_inside_work_area(ScreenRect window, ScreenRect area);

}  // namespace pelio
