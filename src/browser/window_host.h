#pragma once
// What the in-app browser needs of the desktop framework's windows. The GTK front door runs
// every call on its main loop and waits for the answer; callers hold no lock of the browser
// state while they wait. Tests use a fake. Windows are named by label.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "browser/browser.h"
#include "utils/app_error.h"

namespace pelio {

struct BrowserWindowOptions {
  std::string label;
  std::string url;  // an absolute URL, already checked
  std::string title;
  double width = 0;  // inner size, logical pixels
  double height = 0;
  double min_width = 360;
  double min_height = 400;
  // The window's traffic goes through this proxy, every host included.
  std::string proxy_host;
  std::uint16_t proxy_port = 0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  virtual bool exists(const std::string& label) = 0;
  // None when the question cannot be answered (the window is gone).
  virtual std::optional<bool> is_visible(const std::string& label) = 0;
  virtual TextResult<void> focus(const std::string& label) = 0;
  virtual TextResult<void> request_close(const std::string& label) = 0;
  // Builds a window of its own with its own web context: no command bridge, no storage shared
  // with the application's pages. Centred, shown, loading `options.url`.
  virtual TextResult<void> create(const BrowserWindowOptions& options) = 0;
  // Hands a script to the page; its value and exceptions stay in the page.
  virtual TextResult<void> evaluate(const std::string& label, const std::string& script) = 0;
  virtual TextResult<std::string> current_url(const std::string& label) = 0;
  // Removes the window's site data of these kinds through its data manager, HttpOnly cookies
  // included, and returns once that is done.
  virtual TextResult<void> clear_site_data(const std::string& label, std::span<const SessionDataType> types) = 0;
};

}  // namespace pelio
