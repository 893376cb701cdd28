/*
 * Picks the main window's frame from the Windows build: 22000 turns the shadow on, 21999 or no
 * number leaves it off.
 */
#include "shell/window_frame.h"

namespace pelio {

WindowFrame choose_window_frame(std::optional<std::uint32_t> windows_build) {
  if (windows_build && *windows_build >= first_windows_11_build) {
    return {false, true, "Windows 11: decorations=false, shadow-sm=true (native rounded corners)"};
  }
  return {false, false, "Windows 10: decorations=false, shadow-sm=false (no rounded corners)"};
}

}  // namespace pelio
