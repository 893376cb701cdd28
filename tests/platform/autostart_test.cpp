#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kit/temp_data_home.h"
#include "platform/file_access.h"
#include "platform/linux/autostart_entry.h"
#include "system/autostart.h"

namespace pelio {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AutostartEntry, ExecLineQuotesAndEscapes) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string exec;
  };
  const Case cases[] = {
      {"/opt/pelio/pelio", {"--minimized"}, R"(Exec="/opt/pelio/pelio" "--minimized")"},
      {"/opt/my apps/pelio", {}, R"(Exec="/opt/my apps/pelio")"},
      // " ` $ \ are backslash-escaped inside the quotes, then every \ is doubled as a string value.
      {R"(/o/a"b`c$d\e)", {}, R"(Exec="/o/a\\"b\\`c\\$d\\\\e")"},
      {"/o/100%/pelio", {}, R"(Exec="/o/100%%/pelio")"},
      {"/o/line\nbreak", {}, R"(Exec="/o/line\nbreak")"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::desktop_exec_line(c.program, c.args), c.exec) << c.program;
}

TEST(Autostart, EnableWritesEntryDisableRemovesIt) {
  test::TempDataHome home;
  const auto entry = home.config_home() / "autostart" / "pelio.desktop";
  ASSERT_EQ(get_autostart(), false);

  ASSERT_TRUE(set_autostart(true, true));
  ASSERT_TRUE(set_autostart(true, true));  // twice: one entry, overwritten
  ASSERT_TRUE(std::filesystem::exists(entry));
  const auto exe = platform::current_executable_path();
  ASSERT_TRUE(exe);
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find(platform::desktop_exec_line(exe->string(), {"--minimized"}) + "\n"), std::string::npos) << text;
  EXPECT_EQ(get_autostart(), true);

  ASSERT_TRUE(set_autostart(false, true));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(get_autostart(), false);
  EXPECT_TRUE(set_autostart(false, true));  // nothing to remove is fine
}

TEST(Autostart, ForeignEntryCountsAsOn) {
  test::TempDataHome home;
  std::filesystem::create_directories(home.config_home() / "autostart");
  std::ofstream(home.config_home() / "autostart" / "pelio.desktop") << "[Desktop Entry]\nExec=/other\n";
  EXPECT_EQ(get_autostart(), true);
}

}  // namespace
}  // namespace pelio
