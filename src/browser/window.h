#pragma once
// The in-app browser's window: opening, closing and finding it, and the navigation and
// scripting that act on it through the front door's WindowHost. Failures are runtime errors
// (E3003) carrying the texts the pages know ("Browser window not found", ...).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "browser/browser.h"
#include "utils/app_error.h"

namespace pelio {

// Every attempt to create a window takes the next number, so labels stay unique in a run.
std::uint32_t take_browser_window_number();
inline constexpr std::string_view browser_window_label_prefix = "isolated_browser_";

// Reused when nothing is there to show; the window host of the headless server is none.
inline constexpr std::string_view no_window_host_reason = "no window can be opened by the headless server";

// The whole opening: probe of the configured proxy (a WARN line only), a new session, then the
// window. Answers the window's label.
Result<std::string> open_browser(BrowserState& state, const std::optional<std::string>& url);
Result<std::string> open_browser_window(BrowserState& state, const std::optional<std::string>& url);
void close_browser(BrowserState& state, bool clear_session);

struct FoundBrowserWindow {
  std::shared_ptr<WindowHost> host;
  std::string label;
};
Result<FoundBrowserWindow> find_browser_window(const BrowserState& state);
Result<void> eval_in_browser_window(const BrowserState& state, const std::string& script);

Result<void> browser_navigate(BrowserState& state, const std::string& url);
Result<std::string> browser_get_url(const BrowserState& state);

inline constexpr std::string_view browser_back_script = "window.history.back();";
inline constexpr std::string_view browser_forward_script = "window.history.forward();";
inline constexpr std::string_view browser_reload_script = "window.location.reload();";

// The text as the content of a JavaScript single-quoted string: backslashes and single quotes
// escaped, line terminators written as escapes, everything else as it is.
std::string js_single_quoted_content(std::string_view text);
// "window.location.href = '<escaped url>';"
std::string navigate_script(std::string_view url);

}  // namespace pelio

namespace pelio {

// Opens an http or https link with the desktop's default handler (the front door's opener).
// Failures: "Invalid URL: must start with http:// or https://", "Failed to open URL: " and why.
TextResult<void> open_external_url(const BrowserState& state, const std::string& url);

}  // namespace pelio
