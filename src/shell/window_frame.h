#pragma once
// The main window's frame: the pages draw their own title bar, so the system frame is always
// off; Windows 11 rounds the corners of a window that keeps its native shadow, Windows 10
// does not, so the shadow is on only there.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelio {

struct WindowFrame {
  bool decorations = false;
  bool shadow = false;
  std::string_view log_line;
};

// Windows 11 begins with build 22000; an unknown build counts as Windows 10.
inline constexpr std::uint32_t first_windows_11_build = 22000;

WindowFrame choose_window_frame(std::optional<std::uint32_t> windows_build);

}  // namespace pelio
