#pragma once
// How a refused elevation prompt shows in the helper-service operations' error texts, and how
// callers (the TUN switch) recognise it. Every operation that ran behind the prompt and was
// refused ends its error text with elevation_cancelled_suffix; a Windows refusal carries the
// system's error number 1223 instead. The test looks for any of the three markers, in order.

#include <array>
#include <string_view>

namespace pelio {

// Appended to the operation's failure text when the user refused (or failed) the prompt.
inline constexpr std::string_view elevation_cancelled_suffix = " (elevation cancelled)";

// The substrings that mark a refusal, in the order they are tested.
inline constexpr std::array<std::string_view, 3> elevation_refusal_markers = {"1223", "cancelled", "elevation"};

// True when an operation's error text says the elevation prompt was refused.
constexpr bool is_elevation_refusal(std::string_view error_text) {
  for (const std::string_view marker : elevation_refusal_markers) {
    if (error_text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace pelio
