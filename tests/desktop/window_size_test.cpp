// The size the main window opens at, read from the X server under a 1280x800 screen: the size the
// settings keep, else the declared 800x600, and never beyond the screen. Read as first mapped:
// once the desktop layout mounts, the page's zoom sizes the window to its design size times the zoom.
// And the window that stands open when a panel appears or grows: it moves (and, where it no longer
// fits, shrinks) into the work area that is left.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings/settings_manager.h"
#include "desktop/instance_test.h"
#include "desktop/pelio_process.h"
#include "desktop/x_display.h"
#include "kit/temp_data_home.h"

namespace pelio::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class WindowSize : public InstanceTest {
 protected:
  void save_window_size(std::uint32_t width, std::uint32_t height) {
    UserSettings settings = default_user_settings();
    settings.ui.window_state.width = width;
    settings.ui.window_state.height = height;
    ASSERT_TRUE(SettingsManager(home_.data_dir()).write_settings_yaml(settings));
  }

  // Launches, reads the size the main window was first mapped at, and quits.
  json opened_size() {
    TestControl control(home_);
    PelioProcess pelio(home_, dir_.path() / "pelio.log");
    const auto ready = answers(control, pelio);
    EXPECT_TRUE(ready);
    if (!ready) return nullptr;
    json mapped;
    EXPECT_TRUE(eventually([&] {
      auto text = control.window_state();
      if (!text) return false;
      mapped = json::parse(*text)["first_mapped"];
      return !mapped.is_null();
    })) << control.last_error();
    EXPECT_TRUE(control.tray_menu("quit"));
    EXPECT_EQ(pelio.wait_exit(60s), 0);
    return mapped;
  }
};

TEST_F(WindowSize, OpensAtTheSavedSize) {
  save_window_size(1000, 700);
  EXPECT_EQ(opened_size(), (json{{"width", 1000}, {"height", 700}}));
}

TEST_F(WindowSize, OpensAtTheDeclaredSizeWithoutSettings) {
  EXPECT_EQ(opened_size(), (json{{"width", 800}, {"height", 600}}));
}

TEST_F(WindowSize, ASavedSizeBeyondTheScreenIsShrunkToIt) {
  save_window_size(2560, 700);
  EXPECT_EQ(opened_size(), (json{{"width", 1280}, {"height", 700}}));
}

TEST_F(WindowSize, AZeroSavedSizeFallsBackToTheDeclaredOne) {
  save_window_size(0, 0);
  EXPECT_EQ(opened_size(), (json{{"width", 800}, {"height", 600}}));
}

// A stand-in window manager announces the work area, which panels then take from: the window
// follows at once, not only when it is next shown.
TEST_F(WindowSize, TheOpenWindowMovesIntoTheWorkAreaThatAPanelLeaves) {
  WorkAreaAnnouncer desktop;
  ASSERT_TRUE(desktop.ready());
  TestControl control(home_);
  PelioProcess pelio(home_, dir_.path() / "pelio.log");
  ASSERT_TRUE(answers(control, pelio));
  const auto window = [&] { return json::parse(control.window_state().value_or("{}")); };
  // The page has mounted and sized the window to the work area (1280x800 holds the design whole).
  ASSERT_TRUE(eventually([&] { return window()["width"] == 1100 && window()["height"] == 720; }, 60s))
      << window().dump() << "\n" << pelio.output();
  const int width = 1100;
  const int height = 720;
  // Down at the screen's bottom edge, where a bottom panel appears.
  ASSERT_TRUE(control.move_window(100, 800 - height));
  ASSERT_TRUE(eventually([&] { return window()["y"] == 800 - height; })) << window().dump();

  struct Step {
    const char* what;
    int area[4];      // x, y, width, height of the work area announced
    int expected[4];  // the window's x, y, width and height then
  };
  const Step steps[] = {
      {"a 37 px panel at the bottom", {0, 0, 1280, 763}, {100, 763 - height, width, height}},
      {"a 150 px dock on the left as well", {150, 0, 1130, 763}, {150, 763 - height, width, height}},
      {"an area lower than the window", {150, 40, 1130, 500}, {150, 40, width, 500}},
      {"the panels gone again: the window stays as it is", {0, 0, 1280, 800}, {150, 40, width, 500}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(desktop.announce(step.area[0], step.area[1], step.area[2], step.area[3]));
    const json expected = {{"x", step.expected[0]}, {"y", step.expected[1]}, {"width", step.expected[2]},
                           {"height", step.expected[3]}};
    const auto placed = [&] {
      const json w = window();
      return json{{"x", w["x"]}, {"y", w["y"]}, {"width", w["width"]}, {"height", w["height"]}};
    };
    EXPECT_TRUE(eventually([&] { return placed() == expected; })) << placed().dump() << " for " << expected.dump();
    ASSERT_TRUE(control.settle()) << control.last_error();
    EXPECT_EQ(placed(), expected);
  }
  std::filesystem::create_directories(std::filesystem::path(PELIO_BINARY_DIR) / "artifacts");
  EXPECT_TRUE(control.screenshot(std::filesystem::path(PELIO_BINARY_DIR) / "artifacts" / "window-in-work-area.png"));
  EXPECT_TRUE(control.tray_menu("quit"));
  EXPECT_EQ(pelio.wait_exit(60s), 0) << pelio.output();
}

}  // namespace
}  // namespace pelio::test
