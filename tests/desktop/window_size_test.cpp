// The size the main window opens at, read from the X server under a 1280x800 screen: the size the
// settings keep, else the declared 800x600, and never beyond the screen. Read as first mapped:
// once the desktop layout mounts, the page's zoom sizes the window to its design size times the zoom.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings/settings_manager.h"
#include "desktop/instance_test.h"
#include "desktop/pelio_process.h"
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

}  // namespace
}  // namespace pelio::test
