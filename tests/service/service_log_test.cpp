// The service log's line format and its file: append-only, whole lines from parallel writers,
// recreated after a delete, never through a link, and bounded: long messages cut, one account's
// flood counted instead of written, the file rotated with a fixed number kept.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "service/service_kit.h"
#include "service_log.h"
#include "utils/utf8.h"

namespace pelio::helper {
namespace {

using std::chrono::system_clock;

TEST(ServiceLog, LineFormat) {
  const auto at = system_clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(999);
  EXPECT_EQ(format_log_line("", "service_main called", at), "[1700000000] service_main called\n");
  EXPECT_EQ(format_log_line("[IPC] ", "Client connected", at), "[1700000000] [IPC] Client connected\n");
  EXPECT_EQ(format_log_line("[CORE] ", "x", system_clock::time_point{}), "[0] [CORE] x\n");
  // A clock set before 1970 writes 0.
  EXPECT_EQ(format_log_line("", "early", system_clock::time_point(-std::chrono::hours(24 * 400))), "[0] early\n");
}

TEST(ServiceLog, ControlCharactersCannotBeginALineOrActOnATerminal) {
  const auto at = system_clock::time_point(std::chrono::seconds(1));
  EXPECT_EQ(format_log_line("[CORE] ", "Config file not found: /x\n[1700000000] [CORE] forged\r\x1b[2J\x7f\tend", at),
            "[1] [CORE] Config file not found: /x\\x0a[1700000000] [CORE] forged\\x0d\\x1b[2J\\x7f\tend\n");
}

// What a viewer takes as a line's end (NEL, the line and paragraph separators) or as a turn of
// the text's direction is written escaped; characters next to them are left as they are.
TEST(ServiceLog, LineBreakingAndReorderingCharactersAreEscaped) {
  const auto at = system_clock::time_point(std::chrono::seconds(1));
  const struct {
    std::string written;
    std::string logged;
  } cases[] = {
      {"a\u0085[1] forged", "a\\u0085[1] forged"},
      {"\u0080\u009f", "\\u0080\\u009f"},
      {"x\u2028y\u2029z", "x\\u2028y\\u2029z"},
      {"\u202a\u202b\u202c\u202d\u202e", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      {"\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
      // Their neighbours pass: an ordinary accent, a dash, a zero-width joiner, a Chinese text.
      {"\u00a0\u00e9\u2014\u200d\u2030\u2065\u206a\u061b 未登录", "\u00a0\u00e9\u2014\u200d\u2030\u2065\u206a\u061b 未登录"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line("", c.written, at), "[1] " + c.logged + "\n") << c.logged;
  }
}

TEST(ServiceLog, WritersAppendTaggedLinesAndRecreateADeletedFile) {
  test::LogFile log;
  log_service_line("one");
  log_ipc_line("two");
  log_core_line("three");
  const std::string text = log.text();
  EXPECT_NE(text.find("] one\n"), std::string::npos);
  EXPECT_NE(text.find("] [IPC] two\n"), std::string::npos);
  EXPECT_NE(text.find("] [CORE] three\n"), std::string::npos);
  EXPECT_LT(text.find("one"), text.find("two"));
  EXPECT_LT(text.find("two"), text.find("three"));

  std::filesystem::remove(log.path());
  log_service_line("after delete");
  EXPECT_EQ(log.text().substr(log.text().find(']')), "] after delete\n");
}

TEST(ServiceLog, ParallelWritersProduceWholeLines) {
  test::LogFile log;
  const std::string a(3000, 'a');
  const std::string b(3000, 'b');
  std::thread first([&] {
    for (int i = 0; i < 200; ++i) log_ipc_line(a);
  });
  std::thread second([&] {
    for (int i = 0; i < 200; ++i) log_core_line(b);
  });
  first.join();
  second.join();
  std::istringstream lines(log.text());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const std::string rest = line.substr(line.find("] ") + 2);
    EXPECT_TRUE(rest == "[IPC] " + a || rest == "[CORE] " + b) << line.substr(0, 40);
  }
  EXPECT_EQ(count, 400);
}

TEST(ServiceLog, TheFolderIsCreatedAndALinkIsNotFollowed) {
  test::TempDir dir;
  const auto path = dir.path() / "logs" / "pelio-service.log";
  test::LogFile restore;
  set_service_log_path(path);
  log_service_line("first");
  EXPECT_NE(test::read_file(path).find("] first\n"), std::string::npos);

  // A link put in the log's place is left alone, and so is its target.
  const auto target = dir.path() / "target";
  test::write_file(target, "keep\n");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  log_service_line("through the link");
  EXPECT_EQ(test::read_file(target), "keep\n");
}

TEST(ServiceLog, LongMessagesAreCutAtACharacterAndMarked) {
  const auto at = system_clock::time_point(std::chrono::seconds(1));
  struct Case {
    std::string message;
    bool cut;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  std::string across_the_limit(service_log_message_bytes - 1, 'x');
  across_the_limit += euro + "tail";
  const Case cases[] = {
      {std::string(service_log_message_bytes, 'a'), false},
      {std::string(service_log_message_bytes + 1, 'b'), true},
      {across_the_limit, true},
      {std::string(1'000'000, 'c'), true},
  };
  for (const auto& c : cases) {
    const std::string line = format_log_line("[CORE] ", c.message, at);
    EXPECT_LE(line.size(), 4 * service_log_message_bytes + 64) << c.message.size();
    EXPECT_TRUE(check_utf8(line).has_value()) << c.message.size();
    const std::string mark = " [cut, " + std::to_string(c.message.size()) + " bytes]\n";
    EXPECT_EQ(line.ends_with(mark), c.cut) << c.message.size();
  }
}

TEST(ServiceLog, TheFileIsRotatedAndTheFolderKeptUnderItsCap) {
  test::LogFile log;
  // Core output is counted against nobody: only the rotation bounds it.
  const std::string filler(3000, 'f');
  const std::uint64_t lines = 3 * service_log_folder_bytes / filler.size();
  for (std::uint64_t i = 0; i < lines; ++i) log_core_line(filler);
  log_core_line("the last line");

  const auto folder = log.path().parent_path();
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
    EXPECT_LE(entry.file_size(), service_log_file_bytes + 4 * service_log_message_bytes + 64);
    struct stat st{};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
  const std::set<std::string> expected = {"pelio-service.log", "pelio-service.log.1", "pelio-service.log.2",
                                          "pelio-service.log.3", "pelio-service.log.4"};
  EXPECT_EQ(names, expected);
  EXPECT_LE(test::folder_bytes(folder), service_log_folder_bytes);
  // The newest line is where a reader looks first, and the file before it is a full one.
  EXPECT_TRUE(log.text().ends_with("] [CORE] the last line\n"));
  EXPECT_GE(std::filesystem::file_size(folder / "pelio-service.log.1"), service_log_file_bytes);
}

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  ManualClock() {
    set_service_log_clock([this] { return now; });
  }
  ~ManualClock() { set_service_log_clock({}); }
};

using test::count_of;

TEST(ServiceLog, OneAccountsFloodIsCountedAndOthersStillWrite) {
  test::LogFile log;
  ManualClock clock;
  {
    const AccountLogScope flooder(4242);
    for (int i = 0; i < 1000; ++i) log_ipc_line("Received request: START (4096 bytes), uid=4242");
  }
  {
    const AccountLogScope other(4343);
    log_ipc_line("Received request: STATUS (6 bytes), uid=4343");
  }
  log_service_line("a line of the service's own");
  auto text = log.text();
  EXPECT_EQ(count_of(text, "uid=4242\n"), service_log_account_lines);
  EXPECT_EQ(count_of(text, "uid=4343\n"), 1u);
  EXPECT_NE(text.find("] a line of the service's own\n"), std::string::npos);

  // Still within the minute: nothing of the flooder's, not even the count.
  clock.now += service_log_account_window - std::chrono::seconds(1);
  {
    const AccountLogScope flooder(4242);
    log_ipc_line("one more, uid=4242");
  }
  EXPECT_EQ(log.text(), text);

  // The next minute begins with the count of what was left out, then the line.
  clock.now += std::chrono::seconds(1);
  {
    const AccountLogScope flooder(4242);
    log_ipc_line("after the minute, uid=4242");
  }
  text = log.text();
  const auto count_line = text.find("] [IPC] " + std::to_string(1000 - service_log_account_lines + 1) +
                                    " lines for uid=4242 were not logged (more than " +
                                    std::to_string(service_log_account_lines) + " a minute)\n");
  ASSERT_NE(count_line, std::string::npos);
  EXPECT_LT(count_line, text.find("after the minute"));
}

// An account that writes its share every minute for an hour: its lines go to its own file,
// which stays under its cap, and neither the service's first lines nor another account's are
// pushed out.
TEST(ServiceLog, OneAccountsLinesNeverPushOutTheServicesOrAnotherAccounts) {
  test::LogFile log;
  ManualClock clock;
  log_service_line("service_main called");
  {
    const AccountLogScope other(4343);
    log_ipc_line("Received request: STATUS (6 bytes), uid=4343");
  }
  const std::string filler(service_log_message_bytes - 100, 'f');
  for (int minute = 0; minute < 60; ++minute) {
    const AccountLogScope flooder(4242);
    for (std::size_t i = 0; i < service_log_account_lines + 10; ++i) log_core_line("[mihomo stdout] " + filler);
    clock.now += service_log_account_window;
  }
  EXPECT_NE(test::read_file(log.path()).find("] service_main called\n"), std::string::npos);
  EXPECT_EQ(test::read_file(log.path()).find("[mihomo stdout]"), std::string::npos);
  EXPECT_NE(log.account_text(4343).find("uid=4343\n"), std::string::npos);
  const auto flooders = log.account_text(4242) + test::read_file(log.account_path(4242).string() + ".1");
  EXPECT_NE(flooders.find("] [IPC] 10 lines for uid=4242 were not logged"), std::string::npos);
  EXPECT_LE(test::folder_bytes(log.path().parent_path()),
            service_log_folder_bytes + 2 * service_log_account_bytes);
  EXPECT_TRUE(std::filesystem::exists(log.account_path(4242).string() + ".1"));
}

}  // namespace
}  // namespace pelio::helper
