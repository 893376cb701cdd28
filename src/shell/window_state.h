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

// The saved positions; a missing or unreadable file gives none.
std::map<std::string, WindowPosition> load_window_positions(const std::filesystem::path& file);
std::optional<WindowPosition> load_window_position(const std::filesystem::path& file, std::string_view label);

// Records one window's position, keeping the other windows' entries. False when the file could
// not be written.
bool save_window_position(const std::filesystem::path& file, std::string_view label, WindowPosition position);

}  // namespace pelio
