/*
 * Feeds window, tray and second-instance events to the shell's handlers and compares the calls
 * they make on a fake host. The host's journal is the main evidence: one string per call, in
 * order, and an empty journal means that nothing was done. Inputs that steer the handlers, such as
 * the set of open windows, the minimised state and whether a tray is shown, are set on the host
 * before the event is sent. Several tests also check the log line that goes with a decision.
 */
#include <gtest/gtest.h>

#include "kit/log_capture.h"
#include "shell/fake_shell_host.h"
#include "shell/window_events.h"

namespace pelio {
namespace {

using test::FakeShellHost;
using Journal = std::vector<std::string>;

const std::string visible_true = "emit window-visibility {\"visible\":true}";
const std::string visible_false = "emit window-visibility {\"visible\":false}";

TEST(WindowEvents, ClosingTheMainWindowHidesItToTheTray) {
  test::LogCapture logs;
  FakeShellHost host;
  // True means the handler dealt with the close request itself, here by hiding; the other windows
  // below get false and close in the usual way.
  EXPECT_TRUE(on_main_window_event(host, "main", WindowEventKind::CloseRequested));
  EXPECT_EQ(host.journal(), (Journal{"hide main", visible_false}));
  EXPECT_EQ(logs.count(LogLevel::Info, "Main window hidden to tray (linux)"), 1u);
}

// Where the desktop shows no tray icon a hidden window could not be brought back: closing ends
// the program, hiding nothing; other windows close as ever.
TEST(WindowEvents, WithoutATrayClosingTheMainWindowEndsTheProgram) {
  test::LogCapture logs;
  FakeShellHost host;
  host.tray_shown = false;
  host.windows.insert("isolated_browser_1");
  EXPECT_TRUE(on_main_window_event(host, "main", WindowEventKind::CloseRequested));
  EXPECT_EQ(host.journal(), (Journal{"exit 0"}));
  EXPECT_EQ(logs.count(LogLevel::Info, "Main window closed with no tray to hide in: quitting"), 1u);
  // The journal still holds the earlier exit and nothing more, so the second window's close made
  // no host call even without a tray.
  EXPECT_FALSE(on_main_window_event(host, "isolated_browser_1", WindowEventKind::CloseRequested));
  EXPECT_EQ(host.journal(), (Journal{"exit 0"}));
}

TEST(WindowEvents, OtherWindowsCloseNormally) {
  test::LogCapture logs;
  FakeShellHost host;
  host.windows.insert("isolated_browser_1");
  EXPECT_FALSE(on_main_window_event(host, "isolated_browser_1", WindowEventKind::CloseRequested));
  EXPECT_TRUE(host.journal().empty());
  EXPECT_EQ(logs.count(LogLevel::Info, "Non-main window closing: isolated_browser_1"), 1u);
}

TEST(WindowEvents, FocusChangesReportVisibility) {
  struct Case {
    const char* what;
    std::string label;
    WindowEventKind kind;
    // Empty stands for a host that cannot tell whether the window is minimised; losing focus then
    // reports nothing, just as for false.
    std::optional<bool> minimized;
    Journal expected;
  };
  const Case cases[] = {
      {"focus gained by main", "main", WindowEventKind::FocusGained, false, {visible_true}},
      {"focus gained by another window", "isolated_browser_2", WindowEventKind::FocusGained, false, {visible_true}},
      {"focus lost while minimised", "main", WindowEventKind::FocusLost, true, {visible_false}},
      {"focus lost while not minimised", "main", WindowEventKind::FocusLost, false, {}},
      {"focus lost, minimised state unknown", "main", WindowEventKind::FocusLost, std::nullopt, {}},
      {"other event", "main", WindowEventKind::Other, true, {}},
  };
  for (const auto& c : cases) {
    FakeShellHost host;
    host.windows.insert("isolated_browser_2");
    host.minimized = c.minimized;
    // False even where a visibility event was sent: focus changes are observed, not taken over.
    EXPECT_FALSE(on_main_window_event(host, c.label, c.kind)) << c.what;
    EXPECT_EQ(host.journal(), c.expected) << c.what;
  }
}

TEST(WindowEvents, TrayMenuQuitsOrShowsTheWindow) {
  test::LogCapture logs;
  FakeShellHost host;
  on_tray_menu_event(host, "show_window");
  EXPECT_EQ(host.journal(), (Journal{"show main", "focus main", visible_true}));
  EXPECT_TRUE(logs.events().empty());

  host.clear();
  on_tray_menu_event(host, "quit");
  EXPECT_EQ(host.journal(), (Journal{"exit 0"}));
  EXPECT_EQ(logs.count(LogLevel::Info, "Tray: Quit requested"), 1u);

  host.clear();
  on_tray_menu_event(host, "Quit");  // ids are compared exactly
  EXPECT_TRUE(host.journal().empty());
  EXPECT_EQ(logs.count(LogLevel::Debug, "Tray: Unknown menu event: Quit"), 1u);
}

TEST(WindowEvents, OnlyALeftReleaseOrLeftDoubleClickOnTheIconShowsTheWindow) {
  using K = TrayIconEvent::Kind;
  struct Case {
    TrayIconEvent event;
    bool shows;
  };
  // A press must stay silent, as in the Down case: the release that follows it would otherwise
  // show the window a second time.
  const Case cases[] = {
      {{K::Click, MouseButton::Left, ButtonState::Up}, true},
      {{K::Click, MouseButton::Left, ButtonState::Down}, false},
      {{K::Click, MouseButton::Right, ButtonState::Up}, false},
      {{K::Click, MouseButton::Middle, ButtonState::Up}, false},
      {{K::DoubleClick, MouseButton::Left, ButtonState::Up}, true},
      {{K::DoubleClick, MouseButton::Right, ButtonState::Up}, false},
      {{K::Enter, MouseButton::Left, ButtonState::Up}, false},
      {{K::Move, MouseButton::Left, ButtonState::Up}, false},
      {{K::Leave, MouseButton::Left, ButtonState::Up}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    FakeShellHost host;
    on_tray_icon_event(host, cases[i].event);
    const Journal expected = cases[i].shows ? Journal{"show main", "focus main", visible_true} : Journal{};
    EXPECT_EQ(host.journal(), expected) << "case " << i;
  }
}

TEST(WindowEvents, SecondInstanceShowsAndFocusesWithoutAnEvent) {
  FakeShellHost host;
  // The extra argument and the path change nothing here, and unlike the tray's show_window no
  // window-visibility event follows the focus.
  on_second_instance(host, {"pelio", "--whatever"}, "/somewhere");
  EXPECT_EQ(host.journal(), (Journal{"show main", "focus main"}));
}

// The log-on entry's "--minimized", after the program's own name only.
TEST(WindowEvents, OnlyTheMinimizedArgumentAsksForAStartInTheTray) {
  struct Case {
    std::vector<std::string> args;
    bool asks;
  };
  // Position and exact text both count: "--minimized" is found at index 1 or 2 but not at index 0,
  // and an empty list gives false although it has no index 0 to skip.
  const Case cases[] = {
      {{"/opt/pelio/pelio", "--minimized"}, true},
      {{"pelio", "--display=:1", "--minimized"}, true},
      {{"pelio"}, false},
      {{}, false},
      {{"--minimized"}, false},  // a program of that name, started plainly
      {{"pelio", "--minimized=1"}, false},
      {{"pelio", "-minimized"}, false},
      {{"pelio", "--Minimized"}, false},
  };
  for (const Case& c : cases) {
    const std::string line = c.args.empty() ? "(none)" : testing::PrintToString(c.args);
    EXPECT_EQ(asks_start_minimized(c.args), c.asks) << line;
  }
}

TEST(WindowEvents, WithoutAMainWindowNothingIsShownOrSent) {
  FakeShellHost host;
  // With "main" gone from the set, the visibility event must be dropped along with show and focus,
  // or listeners would hear of a window that does not exist.
  host.windows.clear();
  on_tray_menu_event(host, "show_window");
  on_second_instance(host, {}, {});
  on_tray_icon_event(host, {TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_TRUE(host.journal().empty());
}

}  // namespace
}  // namespace pelio
