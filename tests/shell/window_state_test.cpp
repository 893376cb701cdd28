#include <fstream>

#include <gtest/gtest.h>

#include "kit/temp_data_home.h"
#include "shell/window_state.h"

namespace pelio {
namespace {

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
  ASSERT_TRUE(save_window_position(file, "main", {124, 77}));
  EXPECT_EQ(load_window_position(file, "main"), (WindowPosition{124, 77}));
  EXPECT_EQ(load_window_position(file, "other"), (WindowPosition{5, 6}));
}

TEST(WindowState, ADamagedFileGivesNoPositionAndIsReplacedOnSave) {
  test::TempDir dir;
  const auto file = dir.path() / ".window-state.json";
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

}  // namespace
}  // namespace pelio
