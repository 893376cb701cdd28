#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kit/temp_data_home.h"
#include "lib/dispatcher.h"
#include "platform/file_access.h"
#include "platform/linux/autostart_entry.h"
#include "state/app_state.h"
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

TEST(AutostartEntry, TheDesktopsOffKeysAreReadFromItsEntryGroupOnly) {
  EXPECT_TRUE(platform::autostart_entry_disabled("[Desktop Entry]\nHidden=true\n"));
  EXPECT_FALSE(platform::autostart_entry_disabled(platform::autostart_desktop_entry("/opt/pelio/pelio", {"--minimized"})));
  EXPECT_FALSE(platform::autostart_entry_disabled("Hidden=true\n[Desktop Entry]\nExec=/x\n"));
}

TEST(Autostart, ForeignEntryCountsAsOn) {
  test::TempDataHome home;
  std::filesystem::create_directories(home.config_home() / "autostart");
  std::ofstream(home.config_home() / "autostart" / "pelio.desktop") << "[Desktop Entry]\nExec=/other\n";
  EXPECT_EQ(get_autostart(), true);
}

// The desktop's own switch for an entry (its settings of startup programs write these keys): an
// entry it switched off does not start the client, so the switch reads off; turned on again, the
// entry is written afresh and starts it.
TEST(Autostart, AnEntryTheDesktopSwitchedOffReadsAsOff) {
  struct Case {
    const char* keys;
    bool on;
  };
  const Case cases[] = {
      {"Hidden=true\n", false},
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"X-GNOME-Autostart-enabled=0\n", false},
      {"Hidden = true\r\n", false},
      {"Hidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"Hidden=true\nHidden=false\n", true},  // the last of a repeated key counts
      {"# Hidden=true\n", true},
      {"Hidden=yes\n", true},  // no flag: the desktop's default
      {"[Desktop Action Quit]\nHidden=true\nX-GNOME-Autostart-enabled=false\n", true},
  };
  test::TempDataHome home;
  const auto entry = home.config_home() / "autostart" / "pelio.desktop";
  std::filesystem::create_directories(entry.parent_path());
  for (const Case& c : cases) {
    std::ofstream(entry, std::ios::trunc) << "[Desktop Entry]\nType=Application\nExec=/opt/pelio/pelio\n" << c.keys;
    EXPECT_EQ(get_autostart(), c.on) << c.keys;
  }
  std::ofstream(entry, std::ios::trunc) << "[Desktop Entry]\nExec=/opt/pelio/pelio\nHidden=true\n";
  ASSERT_TRUE(set_autostart(true, true));
  EXPECT_EQ(get_autostart(), true);
  ASSERT_TRUE(set_autostart(false, true));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// What stands at the entry's place may be no file the desktop wrote: a pipe nobody writes to, a
// link to a device that never ends. Reading it neither waits for ever nor reads without end; it
// is there, so the switch reads on (the desktop would try it), and turning it off removes it.
TEST(Autostart, AnEntryThatIsAPipeOrADeviceIsNotReadAndReadsAsOn) {
  test::TempDataHome home;
  const auto entry = home.config_home() / "autostart" / "pelio.desktop";
  std::filesystem::create_directories(entry.parent_path());
  const auto make_pipe = [&] { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); };
  const auto make_device_link = [&] { std::filesystem::create_symlink("/dev/zero", entry); };
  for (const auto& make : {std::function<void()>(make_pipe), std::function<void()>(make_device_link)}) {
    make();
    EXPECT_EQ(get_autostart(), true);
    ASSERT_TRUE(set_autostart(false, true));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(entry)));
    EXPECT_EQ(get_autostart(), false);
  }
}

// A folder this process cannot change: immutable for root, whom permissions do not bind;
// without write permission for anyone else. Changeable again when it goes.
class UnchangeableFolder {
 public:
  explicit UnchangeableFolder(const std::filesystem::path& folder) : folder_(folder) {
    if (::geteuid() != 0) {
      std::filesystem::permissions(folder_, std::filesystem::perms(0555));
      return;
    }
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
    if (!immutable_) reason_ = "the file system of " + folder_.string() + " keeps no immutable flag";
  }
  ~UnchangeableFolder() {
    if (::geteuid() != 0) {
      std::filesystem::permissions(folder_, std::filesystem::perms(0755));
      return;
    }
    if (!immutable_) return;
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  UnchangeableFolder(const UnchangeableFolder&) = delete;
  UnchangeableFolder& operator=(const UnchangeableFolder&) = delete;
  // Empty when the folder is unchangeable; why not otherwise.
  const std::string& reason() const { return reason_; }

 private:
  std::filesystem::path folder_;
  bool immutable_ = false;
  std::string reason_;
};

// Turning start at log-on off while the entry cannot be removed: the command fails with the
// reason (the page words it), and the switch still reads on, as the desktop will start it.
TEST(Autostart, TurningOffFailsWhileTheEntryCannotBeRemoved) {
  test::TempDataHome home;
  const auto entry = home.config_home() / "autostart" / "pelio.desktop";
  ASSERT_TRUE(set_autostart(true, true));
  Dispatcher dispatcher{std::make_shared<AppState>()};
  {
    const UnchangeableFolder unchangeable(entry.parent_path());
    if (!unchangeable.reason().empty()) GTEST_SKIP() << unchangeable.reason();
    const auto removed = set_autostart(false, true);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().message_text().starts_with("Failed to remove auto start entry: ")) << removed.error().message_text();

    const auto answer = dispatcher.invoke_and_wait("set_auto_launch", Json{{"enabled", false}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    const Json error = Json::parse(answer->text);
    EXPECT_EQ(error.at("code"), "E3003");
    EXPECT_TRUE(error.at("message").get<std::string>().starts_with("Failed to remove auto start entry: ")) << answer->text;
    const auto read = dispatcher.invoke_and_wait("get_auto_launch", Json::object());
    ASSERT_TRUE(read && read->ok);
    EXPECT_EQ(Json::parse(read->text), true);
    EXPECT_TRUE(std::filesystem::exists(entry));
  }
  // Once the folder can be changed again, off is off.
  ASSERT_TRUE(set_autostart(false, true));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace pelio
