#pragma once
// The remote control a test drives a running client through (test-profile builds only, and
// only when PELIO_TEST_CONTROL=1): evaluates scripts in a window's page, takes screenshots,
// reads and moves windows, picks tray menu entries, reads the tray's popup menu and the recorded
// system effects. The tray host's own calls (a click on the icon) go to the tray's item on the
// bus, as a desktop's would. It is a
// D-Bus object on the application's own bus name, beside the single-instance interface.
//
// Interface com.tesk.Pelio.TestControl at <application object path>/TestControl (EvalJs, CallJs,
// WindowState and CloseWindow also reach the in-app browser's windows):
//   EvalJs(s label, s script) -> (s json)        the script's value as JSON
//   CallJs(s label, s body) -> (s json)          an async function body; its awaited value
//   Screenshot(s path)                            the whole screen as a PNG file
//   WindowState(s label) -> (s json)             visible, x, y, width, height, first_mapped, maximized, ...
//   MoveWindow(s label, i x, i y)
//   CloseWindow(s label)                          as the window's close button would
//   TrayMenu(s id)                                as a click on the tray menu entry would
//   TrayPopup() -> (s json)                       the tray's own popup menu: shown, where, and
//                                                 each entry's label and place on the screen
//   Effects() -> (s json)                         the recorded opener and notification actions
//   Settle()                                      answers once everything the display reported
//                                                 until now has been handled (and any event to
//                                                 the pages it caused has gone out)

#include <optional>
#include <string>
#include <vector>

#include "shell/system_effects.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace pelio::desktop {

class WebWindow;
class StatusNotifierTray;

inline constexpr const char* test_control_interface = "com.tesk.Pelio.TestControl";

class TestControlTarget {
 public:
  virtual ~TestControlTarget() = default;
  virtual WebWindow* find_window(const std::string& label) = 0;
  // A window that is no WebWindow (the in-app browser's); both null when there is none.
  struct OtherWindow {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
  };
  virtual OtherWindow find_other_window(const std::string& label) = 0;
  virtual StatusNotifierTray* tray() = 0;
  virtual RecordingEffects* recorded_effects() = 0;
  // The plugins in the order they were registered.
  virtual std::vector<std::string> plugin_names() const = 0;
};

// True when this run accepts the test control.
bool test_control_enabled();

// Only where the control is accepted: another first page for the main window
// (PELIO_TEST_START_PAGE: a loopback http address or a file URL), so the start-up can be timed
// against a plain page in the same program, and a script its pages run before their own
// (PELIO_TEST_PAGE_SCRIPT), so that time can be read from the page's first frames. The launch
// benchmark uses both (bench/window_first_screen.mjs). Nothing elsewhere.
std::optional<std::string> test_start_page();
std::optional<std::string> test_page_script();

// The object path of the control for the application object path `app_path`.
std::string test_control_path(const std::string& app_path);

// Exports the control; returns the registration id (0 on failure).
unsigned register_test_control(GDBusConnection* bus, const std::string& app_path, TestControlTarget& target);

}  // namespace pelio::desktop
