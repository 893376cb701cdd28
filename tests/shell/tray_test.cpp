/*
 * Runs init_tray against a fake backend and a fake shell host. The backend keeps the icon
 * description and the two handlers it is given, so a test can read the menu and then fire the
 * handlers as a desktop would; what they do shows up in the host's journal. LogCapture is made
 * first so that it sees the lines logged during setup.
 */
#include <gtest/gtest.h>

#include "kit/log_capture.h"
#include "shell/fake_shell_host.h"
#include "shell/tray.h"

namespace pelio {
namespace {

// Keeps what it was given and lets the test click.
class FakeTray final : public TrayBackend {
 public:
  // A default-constructed expected<void> holds success, so create works until a test assigns an
  // error here.
  std::expected<void, std::string> fail_with;
  TrayIconSpec icon_spec;
  TrayMenuHandler on_menu;
  TrayIconHandler on_icon;

  std::expected<void, std::string> create(const TrayIconSpec& given, TrayMenuHandler menu,
                                          TrayIconHandler icon) override {
    // True when an error was set: it goes back before the spec or the handlers are stored.
    if (!fail_with) return fail_with;
    icon_spec = given;
    on_menu = std::move(menu);
    on_icon = std::move(icon);
    return {};
  }
};

const std::uint8_t icon_bytes[] = {0x89, 'P', 'N', 'G'};

TEST(Tray, BuildsTheIconWithItsMenuAndRoutesItsEvents) {
  test::LogCapture logs;
  test::FakeShellHost host;
  FakeTray tray;
  ASSERT_TRUE(init_tray(tray, host, icon_bytes).has_value());

  EXPECT_EQ(tray.icon_spec.id, "main");
  EXPECT_EQ(tray.icon_spec.tooltip.size(), 5u);
  EXPECT_FALSE(tray.icon_spec.menu_on_left_click);
  // Comparing pointers shows that the spec views the caller's bytes without copying them, so they
  // must outlive it.
  EXPECT_EQ(tray.icon_spec.png.data(), icon_bytes);
  ASSERT_EQ(tray.icon_spec.menu.size(), 3u);
  EXPECT_EQ(tray.icon_spec.menu[0].id, "show_window");
  EXPECT_EQ(tray.icon_spec.menu[0].label, "显示窗口");
  EXPECT_TRUE(tray.icon_spec.menu[1].separator);
  EXPECT_EQ(tray.icon_spec.menu[2].id, "quit");
  EXPECT_EQ(tray.icon_spec.menu[2].label, "退出");

  const auto events = logs.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Initializing system tray...");
  EXPECT_EQ(events[1].message, "System tray initialized successfully");

  // The journal keeps call order across both handlers: the left release shows, focuses and reports
  // the window, then the menu's quit adds the exit.
  tray.on_icon({TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
  tray.on_menu("quit");
  EXPECT_EQ(host.journal(), (std::vector<std::string>{"show main", "focus main",
                                                     "emit window-visibility {\"visible\":true}", "exit 0"}));
}

TEST(Tray, ABackendFailureIsReturnedWithoutTheSuccessLine) {
  test::LogCapture logs;
  test::FakeShellHost host;
  FakeTray tray;
  tray.fail_with = std::unexpected("no status notifier host");
  auto result = init_tray(tray, host, icon_bytes);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no status notifier host");
  EXPECT_FALSE(logs.contains("System tray initialized successfully"));
}

}  // namespace
}  // namespace pelio
