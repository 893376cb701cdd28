// `pelio` started as the desktop client loads the window's part, which must fit the program it
// is loaded by; a missing or broken part ends the launch with a clear message, not a crash.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kit/child_process.h"
#include "kit/temp_data_home.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;

// Runs `program` as the desktop client with no display and returns its exit code; its error
// output goes to `err`.
std::optional<int> run_without_display(const std::string& program, const std::filesystem::path& err) {
  const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY"};
  std::optional<std::string> saved[2];
  for (int i = 0; i < 2; ++i) {
    if (const char* value = std::getenv(names[i])) saved[i] = value;
    ::unsetenv(names[i]);
  }
  auto child = test::ChildProcess::spawn({program, {}, {}, err});
  for (int i = 0; i < 2; ++i) {
    if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1);
  }
  if (!child) return std::nullopt;
  return child->wait_exit(60s);
}

// With every reference of the part resolved when it loads, reaching the toolkit's display check
// shows the part fits the program.
TEST(DesktopPart, LoadsAndReportsTheMissingDisplay) {
  test::TempDataHome home;
  const auto err = home.data_home() / "desktop.err";
  EXPECT_EQ(run_without_display(PELIO_PROGRAM, err), 1);
  const auto text = test::read_text_file(err);
  EXPECT_NE(text.find("cannot open the display"), std::string::npos) << text;
  EXPECT_EQ(text.find("cannot load"), std::string::npos) << text;
}

TEST(DesktopPart, AMissingOrBrokenPartEndsTheLaunchWithAMessage) {
  struct Case {
    const char* name;
    std::optional<std::string> part;  // the file beside the program; none when empty
    const char* message;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "is not installed beside the program or in"},
      {"not a library", std::string("not a shared object\n"), "cannot load the desktop window"},
      {"empty", std::string(), "cannot load the desktop window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDataHome home;
    const auto folder = home.data_home() / "bin";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(PELIO_PROGRAM, folder / "pelio");
    if (c.part) std::ofstream(folder / "pelio-desktop.so", std::ios::binary) << *c.part;
    const auto err = home.data_home() / "desktop.err";
    EXPECT_EQ(run_without_display((folder / "pelio").string(), err), 1);
    const auto text = test::read_text_file(err);
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace pelio
