#pragma once
// The in-app browser's windows on the desktop: each a GTK window with a WebKitGTK web view in a
// web context of its own, whose data manager keeps nothing on disk and shares nothing with the
// application's pages, sends every request (loopback included) through the proxy it was
// created with, and has no command bridge. Calls from any thread run on the GTK main loop; the
// caller waits for the answer.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "browser/window_host.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace pelio::desktop {

class DesktopBrowserHost final : public WindowHost, public std::enable_shared_from_this<DesktopBrowserHost> {
 public:
  // `close_requested` decides a close request of a browser window (true keeps it open).
  explicit DesktopBrowserHost(std::function<bool(const std::string& label)> close_requested);
  ~DesktopBrowserHost() override;

  bool exists(const std::string& label) override;
  std::optional<bool> is_visible(const std::string& label) override;
  TextResult<void> focus(const std::string& label) override;
  TextResult<void> request_close(const std::string& label) override;
  TextResult<void> create(const BrowserWindowOptions& options) override;
  TextResult<void> evaluate(const std::string& label, const std::string& script) override;
  TextResult<std::string> current_url(const std::string& label) override;
  TextResult<void> clear_site_data(const std::string& label, std::span<const SessionDataType> types) override;

  // Main thread only.
  GtkWindow* gtk_window_of(const std::string& label) const;
  WebKitWebView* web_view_of(const std::string& label) const;
  void destroy_all();

  // How long a caller waits for the main loop before it gives up.
  static constexpr std::chrono::seconds main_loop_wait{30};

 private:
  struct Window;
  template <typename R, typename F>
  R on_main(R fallback, F fn);
  Window* find(const std::string& label) const;
  void forget(const std::string& label);

  std::function<bool(const std::string&)> close_requested_;
  std::map<std::string, std::unique_ptr<Window>> windows_;  // main thread only
};

}  // namespace pelio::desktop
