/*
 * Opens, closes and drives the in-app browser's window through the WindowHost held in
 * BrowserState. Opening claims the Opening status, then reuses a visible window or creates one
 * under a new label, and ends in Open, Error or the earlier status. Later operations find the
 * window by the stored label and ask the host whether it still exists, since it can be closed
 * without this code being told. Navigation works by evaluating a script in the page, so the URL is
 * escaped for a string literal first. Links for the system browser bypass the window and go to the
 * installed opener.
 */
#include "browser/window.h"

#include <memory>

#include "browser/window_host.h"
#include "utils/debug_text.h"
#include "utils/log.h"
#include "utils/url.h"

namespace pelio {
namespace {

constexpr std::string_view target = browser_window_log_target;

std::atomic<std::uint32_t> browser_window_counter{0};

std::unexpected<AppError> fail_text(std::string text) { return std::unexpected(AppError::message(std::move(text))); }

}  // namespace

// Returns the value before the increment, so numbering starts at 0, and the atomic step gives
// concurrent callers different numbers.
std::uint32_t take_browser_window_number() { return browser_window_counter.fetch_add(1); }

Result<std::string> open_browser(BrowserState& state, const std::optional<std::string>& url) {
  log_info(browser_commands_log_target,
           "Opening isolated browser, url: " + (url ? "Some(" + debug_quoted(*url) + ")" : std::string("None")));
  const BrowserConfig config = state.config();
  // Runs on the calling thread and may hold it for the probe's default time-out of 5000 ms. The
  // result is only logged: an unreachable proxy does not stop the opening.
  const ProxyCheckResult probe = probe_proxy(config.proxy_host, config.proxy_port);
  if (!probe.available) {
    log_warn(browser_commands_log_target, "Proxy not available: " + probe.error.value_or("Proxy unavailable"));
  }
  state.sessions().start();
  auto opened = open_browser_window(state, url);
  if (!opened) return std::unexpected(AppError::message(opened.error().message_text()));
  return opened;
}

Result<std::string> open_browser_window(BrowserState& state, const std::optional<std::string>& url) {
  // Checking for an opening under way and claiming the opening is one step, so two opens that
  // race make one window; the other is refused as if it had come later.
  const auto previous = state.begin_opening();
  // A missing previous status means that it was Opening, so that is what gets logged.
  log_info(target, "open_browser_window called, current status: " +
                       browser_status_text(previous ? *previous : BrowserStatus::opening()));
  if (!previous) {
    log_info(target, "Browser is already opening, ignoring request");
    return fail_text("Browser is already opening");
  }

  const auto host = state.window_host();
  if (const auto label = state.window_label()) {
    // Without a host no window can exist, so a stored label is treated the same as one whose
    // window has gone.
    if (!host || !host->exists(*label)) {
      log_info(target, "Browser window was closed externally, resetting state");
      state.set_window_label(std::nullopt);
    } else {
      // When visibility cannot be determined the window counts as hidden and is replaced, rather
      // than handing back one the user may not see.
      const bool visible = host->is_visible(*label).value_or(false);
      log_info(target, "Browser window found: " + *label + ", visible: " + (visible ? "true" : "false"));
      if (visible) {
        (void)host->focus(*label);
        // begin_opening has already replaced the status. Without putting it back it would stay
        // Opening, and the next open would be refused.
        state.end_opening_unchanged(*previous);
        return *label;
      }
      log_info(target, "Browser window is hidden, destroying and recreating");
      (void)host->request_close(*label);
      state.set_window_label(std::nullopt);
    }
  }

  log_info(target, "Creating new browser window...");
  // Each attempt takes a new number, so a replacement never shares the label of the hidden window
  // just asked to close. An attempt that fails below leaves a gap in the numbering.
  const std::string label = std::string(browser_window_label_prefix) + std::to_string(take_browser_window_number());
  const std::string url_text = url.value_or("about:blank");
  const BrowserConfig config = state.config();

  auto parsed = Url::parse(url_text);
  if (!parsed) {
    std::string reason = "Invalid URL: " + parsed.error();
    // Setting Error also leaves Opening, so a later call with a valid URL can go ahead.
    state.set_status(BrowserStatus::failed(reason));
    return fail_text(std::move(reason));
  }

  // Starts out as a failure, so a missing host takes the same path as a creation that failed, with
  // its own reason.
  TextResult<void> created = std::unexpected(std::string(no_window_host_reason));
  if (host) {
    BrowserWindowOptions options;
    options.label = label;
    options.url = parsed->href();
    options.title = config.window_title;
    options.width = config.window_width;
    options.height = config.window_height;
    options.proxy_host = config.proxy_host;
    options.proxy_port = config.proxy_port;
    created = host->create(options);
  }
  if (!created) {
    std::string reason = "Failed to create browser window: " + created.error();
    log_error(target, reason);
    state.set_status(BrowserStatus::failed(reason));
    return fail_text(std::move(reason));
  }

  log_info(target, "Isolated browser window created: " + label);
  // The label is stored before the status becomes Open, so code that sees Open and then looks up
  // the window finds a label.
  state.set_window_label(label);
  state.set_status(BrowserStatus::open());
  return label;
}

// Returns nothing and works without a window too: the steps on the host are skipped when no label
// is stored or the window is gone, and the status still ends as Idle.
void close_browser(BrowserState& state, bool clear_session) {
  log_info(browser_commands_log_target, "Closing isolated browser");
  state.sessions().end();
  // Closing is visible to other threads while the host is asked to close; Idle is set last, once
  // the label has been removed.
  state.set_status(BrowserStatus::closing());
  if (const auto label = state.window_label()) {
    const auto host = state.window_host();
    if (host && host->exists(*label)) {
      (void)host->request_close(*label);
      log_info(browser_commands_log_target, "Isolated browser window closed: " + *label);
    }
  }
  if (clear_session) {
    const SessionDataType all[] = {SessionDataType::All};
    clear_session_data(state.sessions(), all);
    log_info(browser_commands_log_target, "Browser session data cleared");
  }
  state.set_window_label(std::nullopt);
  state.set_status(BrowserStatus::idle());
}

Result<FoundBrowserWindow> find_browser_window(const BrowserState& state) {
  const auto label = state.window_label();
  if (!label) return fail_text("No browser window is open");
  auto host = state.window_host();
  // Asked anew on each lookup because a stored label does not prove that the window still exists.
  if (!host || !host->exists(*label)) return fail_text("Browser window not found");
  // The result shares ownership of the host, so it stays usable if the state is given another one.
  // The window itself may still go away, so callers handle the host's errors too.
  return FoundBrowserWindow{std::move(host), *label};
}

Result<void> eval_in_browser_window(const BrowserState& state, const std::string& script) {
  auto window = find_browser_window(state);
  if (!window) return std::unexpected(window.error());
  if (auto ran = window->host->evaluate(window->label, script); !ran) {
    return fail_text("Failed to execute script: " + ran.error());
  }
  return {};
}

// Escapes text for use between single quotes in a script; the caller adds the quotes. It makes a
// single pass, so the backslashes it inserts are not escaped again: it's becomes it\'s, and a line
// break becomes a backslash and an n.
std::string js_single_quoted_content(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line inside a script as well.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two remaining bytes; the loop's own increment passes the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string navigate_script(std::string_view url) {
  return "window.location.href = '" + js_single_quoted_content(url) + "';";
}

Result<void> browser_navigate(BrowserState& state, const std::string& url) {
  log_info(browser_commands_log_target, "Browser navigating to: " + url);
  // The host is recorded before the window is looked up: a navigation that then finds no
  // window still counts as a visit of the session.
  if (auto parsed = Url::parse(url); parsed && parsed->host() && !parsed->host()->empty()) {
    // Only URLs that parse and have a non-empty host reach this point, so about:blank adds no
    // domain.
    state.sessions().record_domain(*parsed->host());
  }
  auto window = find_browser_window(state);
  if (!window) return std::unexpected(window.error());
  if (auto ran = window->host->evaluate(window->label, navigate_script(url)); !ran) {
    return fail_text("Failed to navigate: " + ran.error());
  }
  log_info(browser_commands_log_target, "Browser navigated to: " + url);
  return {};
}

Result<std::string> browser_get_url(const BrowserState& state) {
  auto window = find_browser_window(state);
  if (!window) return std::unexpected(window.error());
  auto current = window->host->current_url(window->label);
  if (!current) return fail_text("Failed to get URL: " + current.error());
  // Answers in the parser's normalised form where possible; an address it cannot parse is returned
  // as the host gave it, not as an error.
  if (auto parsed = Url::parse(*current)) return parsed->href();
  return *current;
}

}  // namespace pelio

namespace pelio {

TextResult<void> open_external_url(const BrowserState& state, const std::string& url) {
  log_info(browser_commands_log_target, "Opening URL in system browser: " + url);
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return std::unexpected(std::string("Invalid URL: must start with http:// or https://"));
  }
  const UrlOpener opener = state.url_opener();
  // Calling an empty std::function throws, so a missing opener is turned into an ordinary error
  // first.
  if (!opener) return std::unexpected(std::string("Failed to open URL: no desktop opener in this front door"));
  if (auto opened = opener(url); !opened) return std::unexpected("Failed to open URL: " + opened.error());
  return {};
}

}  // namespace pelio
