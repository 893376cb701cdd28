/*
 * Checks that window positions survive in a JSON file keyed by window label, and that a window
 * rectangle is fitted into a work area. Loading gives an empty result for a missing or unusable
 * file; saving merges into what is there, or starts afresh if it cannot be read. The fitting test
 * uses plain rectangles and touches no file.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "kit/temp_data_home.h"
#include "shell/window_state.h"

namespace pelio {
namespace {

// Opening truncates, so each text replaces the last one; the stream's destructor flushes and
// closes the file before the caller loads it.
void write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

TEST(WindowState, APositionComesBackAndOtherWindowsKeepTheirs) {
  test::TempDir dir;
  const auto file = dir.path() / ".window-state.json";
  EXPECT_FALSE(load_window_position(file, "main"));
  ASSERT_TRUE(save_window_position(file, "other", {5, 6}));
  ASSERT_TRUE(save_window_position(file, "main", {123, -40}));
  // The second save for "main" replaces the first, while "other" must come through both untouched,
  // so a save has to read the file before it writes.
  ASSERT_TRUE(save_window_position(file, "main", {124, 77}));
  EXPECT_EQ(load_window_position(file, "main"), (WindowPosition{124, 77}));
  EXPECT_EQ(load_window_position(file, "other"), (WindowPosition{5, 6}));
}

TEST(WindowState, ADamagedFileGivesNoPositionAndIsReplacedOnSave) {
  test::TempDir dir;
  const auto file = dir.path() / ".window-state.json";
  // Coordinates must be whole numbers that fit: a quoted "12", 1.5, a missing y and 99999999999,
  // which is beyond a 32-bit integer, each void the position rather than being converted or cut.
  const std::string damaged[] = {
      "{not json",
      "[1,2]",
      R"({"main": {"x": "12", "y": 3}})",
      R"({"main": {"x": 1.5, "y": 3}})",
      R"({"main": {"x": 1}})",
      R"({"main": {"x": 99999999999, "y": 3}})",
  };
  for (const auto& text : damaged) {
    write(file, text);
    EXPECT_FALSE(load_window_position(file, "main")) << text;
  }
  ASSERT_TRUE(save_window_position(file, "main", {1, 2}));
  EXPECT_EQ(load_window_position(file, "main"), (WindowPosition{1, 2}));
}

// A window kept inside a work area that changed: shrunk where a side no longer fits, then moved
// in by as little as it takes; one inside stays.
TEST(WindowState, AWindowIsKeptInsideTheWorkAreaByAsLittleAsItTakes) {
  struct Case {
    const char* what;
    ScreenRect window;
    ScreenRect area;
    ScreenRect kept;
  };
  const ScreenRect screen{0, 0, 1366, 768};
  // Rectangles are x, y, width, height. Above a bottom panel the area ends at 0 + 731, so a window
  // 691 high moves up to 731 - 691 = 40. The taller window first shrinks from 800 to 731 and then
  // starts at the area's top, 37. An area or window of zero size leaves the rectangle as it was.
  const Case cases[] = {
      {"inside", {100, 38, 1056, 691}, screen, {100, 38, 1056, 691}},
      {"touching every edge", {0, 0, 1366, 768}, screen, {0, 0, 1366, 768}},
      {"its bottom under a bottom panel", {155, 57, 1056, 691}, {0, 0, 1366, 731}, {155, 40, 1056, 691}},
      {"its top under a top panel", {155, 10, 1056, 691}, {0, 37, 1366, 731}, {155, 37, 1056, 691}},
      {"left of a dock on the left", {20, 38, 800, 600}, {64, 0, 1302, 768}, {64, 38, 800, 600}},
      {"right of a dock on the right", {600, 38, 800, 600}, {0, 0, 1302, 768}, {502, 38, 800, 600}},
      {"taller than the area", {100, 20, 1056, 800}, {0, 37, 1366, 731}, {100, 37, 1056, 731}},
      {"wider and taller than the area", {-50, -50, 1500, 900}, {0, 0, 1366, 768}, {0, 0, 1366, 768}},
      {"beyond the area's corner", {1300, 700, 400, 300}, {0, 0, 1366, 768}, {966, 468, 400, 300}},
      {"on a second monitor's area", {1400, 900, 800, 600}, {1366, 0, 1920, 1080}, {1400, 480, 800, 600}},
      {"an empty area", {100, 900, 800, 600}, {0, 0, 0, 0}, {100, 900, 800, 600}},
      {"an empty window", {100, 900, 0, 0}, screen, {100, 900, 0, 0}},
  };
  for (const Case& c : cases) {
    const ScreenRect kept = keep_inside_work_area(c.window, c.area);
    EXPECT_EQ(kept, c.kept) << c.what << ": " << kept.x << "," << kept.y << " " << kept.width << "x" << kept.height;
  }
}

}  // namespace
}  // namespace pelio
