#pragma once
// One window of the desktop front door: a GTK window holding a WebKitGTK web view whose pages
// come from the application's own scheme and talk to the back end through the bridge of
// bridge_scripts.h. All of it lives on the GTK main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app_context.h"
#include "shell/window_state.h"
#include "utils/log.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace pelio::desktop {

// The scheme the pages are served under ("pelio://localhost/...").
inline constexpr std::string_view page_scheme = "pelio";
inline constexpr std::string_view page_origin = "pelio://localhost";

// Sends one reply text back to the page that made the call (not to a page that replaced it);
// callable from the main thread only, and only the first call counts.
using BridgeReply = std::function<void(std::string reply_json)>;

// What a window reports to its owner.
class WebWindowOwner {
 public:
  virtual ~WebWindowOwner() = default;
  // True when the close must be prevented.
  virtual bool window_close_requested(const std::string& label) = 0;
  virtual void window_focus_changed(const std::string& label, bool gained) = 0;
  virtual void window_scale_changed(const std::string& label, int scale) = 0;
  // A new page began to load: the old page's subscriptions are gone.
  virtual void window_page_replaced(const std::string& label) = 0;
  // One call from the page: the message text {"id","cmd","args"} and the origin of the page.
  virtual void window_call(const std::string& label, const std::string& origin, const std::string& message,
                           BridgeReply reply) = 0;
};

// The shared web-view environment: web storage under the data folder and the page scheme.
class WebEnvironment {
 public:
  WebEnvironment(const std::filesystem::path& data_dir, PageProtocol protocol);
  ~WebEnvironment();
  WebEnvironment(const WebEnvironment&) = delete;
  WebEnvironment& operator=(const WebEnvironment&) = delete;

  WebKitWebContext* context() const { return context_; }

  // The environment is made before the logger is installed, which would drop its lines (what it
  // took out of the storage folder, why the folder was refused): they are kept until this call,
  // once the logger is there.
  void log_early_lines();

 private:
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<PageProtocol> protocol_;
  std::vector<std::pair<LogLevel, std::string>> early_lines_;
};

class WebWindow {
 public:
  WebWindow(WebEnvironment& environment, const WindowDeclaration& declaration, WebWindowOwner& owner);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const { return view_; }

  void load(std::string_view url);
  // A script every later page of this window runs before its own, in the page's world.
  void add_page_script(std::string_view script);
  // The page's origin ("scheme://host[:port]"), empty before a page is loaded.
  std::string page_origin_now() const;

  bool show();
  bool hide();
  bool focus();
  bool set_decorations(bool on);
  bool is_visible() const;
  bool is_minimized() const;
  bool is_maximized() const;
  bool is_focused() const;
  void request_close();
  void minimize();
  void toggle_maximize();
  void start_dragging();
  void move_to(WindowPosition position);
  void set_logical_size(int width, int height);
  int scale_factor() const;
  // The work area of the monitor the window stands on (before it is shown: the one under its
  // saved position, else the primary); nothing without a monitor.
  std::optional<WindowSize> screen_work_area() const;
  // Keeps the window inside its monitor's work area when that changes (a panel that appears or
  // grows after the window opened): see keep_inside_work_area(). A minimised, maximised or
  // full-screen window, or one never shown, is left to the window manager.
  void follow_work_area();
  // The window's id on the display (an X window), 0 where it has none.
  std::uint32_t display_id() const;
  // The size the window opens at; call before it is first shown.
  void set_opening_size(WindowSize size);
  // The window's size on screen when it was first mapped, before the page could resize it.
  std::optional<WindowSize> first_mapped_size() const { return first_mapped_; }

  // The last position at which the window stood neither minimised nor maximised.
  std::optional<WindowPosition> last_normal_position() const { return last_normal_; }

  // Hands an event to the page (only a page of the application's own origin gets it).
  void deliver_event(std::string_view event, std::string_view payload_json);

 private:
  // Runs a script of bridge_scripts.h in the bridge world of a page of our own origin.
  void run_in_bridge_world(const std::string& script);
  struct Signals;
  friend struct Signals;
  std::string label_;
  WebWindowOwner& owner_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The window's state as the toolkit reports it, without a minimise the display's late
  // report of an earlier hide made up.
  unsigned current_state() const;

  std::optional<WindowPosition> last_normal_;
  std::optional<WindowSize> first_mapped_;
  unsigned window_state_ = 0;  // GdkWindowState bits, as the toolkit reports them
  int maps_due_ = 0;           // shows of a hidden window the display has not mapped yet
  // Counts the pages the view committed, so an answer reaches only the page that asked.
  unsigned long page_ = 0;
  unsigned work_area_check_ = 0;  // a pending look at the changed work area
  // Tells answers that come after the window has gone that it has.
  std::shared_ptr<WebWindow*> self_ = std::make_shared<WebWindow*>(this);
};

}  // namespace pelio::desktop
