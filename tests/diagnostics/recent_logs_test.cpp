/*
 * Covers the two commands that show diagnostics without building an archive, copy_recent_logs and
 * get_diagnostic_info, and the last_lines function on its own. The log tests write files with
 * chosen times into the log folder and compare the text the command returns. The info tests check
 * the fields with the default gatherers and then with replaced ones, which the fixture resets
 * around each test.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics_fixture.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;
using test::DiagnosticsTest;

struct LastLinesCase {
  std::string text;
  std::uint64_t max_lines;
  std::string expected;
};

// A final line feed ends the last line and does not start another, so "a\n\nb\n" has 3 lines. The
// kept lines are joined with line feeds, and none follows the last.
TEST(LastLines, SplitsAndKeepsTheTail) {
  const LastLinesCase cases[] = {
      {"a\nb\nc\n", 2, "b\nc"},
      {"a\nb\nc", 2, "b\nc"},         // no final line feed
      {"a\r\nb\r\n", 5, "a\nb"},      // more wanted than there are; CR LF normalised
      {"a\r\nb", 1, "b"},
      {"a\nb\n", 0, ""},
      {"", 10, ""},
      {"a\n\nb\n", 3, "a\n\nb"},      // an empty line in the middle counts
      {"a\rb\n", 1, "a\rb"},          // a lone CR is part of the line
      {"x\n", 1, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_lines(c.text, c.max_lines), c.expected) << c.text;
}

class RecentLogs : public DiagnosticsTest {
 protected:
  // The command's answer as text; fails the test when rejected.
  std::string lines(Json args = Json::object()) {
    auto answer = call("copy_recent_logs", std::move(args));
    EXPECT_TRUE(answer.ok) << answer.text;
    // An error is not parsed as an answer; the caller gets an empty text instead, with the failure
    // already recorded.
    return answer.ok ? Json::parse(answer.text).get<std::string>() : std::string();
  }
};

TEST_F(RecentLogs, ReadsTheNewestMatchingFile) {
  // The dispatcher is not given the fake clock, so the files here get their times from the real
  // one.
  const auto now = std::chrono::system_clock::now();
  write_log("Pelio.2025-01-30.log", "old\n", now - 48h);
  write_log("Pelio.2025-01-31.log", "one\r\ntwo\r\nthree\r\n", now - 1h);
  // Newer, but not a daily file of this product: other letter case, further suffix, other prefix.
  write_log("pelio.2025-02-01.log", "case\n", now);
  write_log("Pelio.2025-02-01.log.1", "suffix\n", now);
  write_log("Other.2025-02-01.log", "other\n", now);

  EXPECT_EQ(lines(), "one\ntwo\nthree");
  EXPECT_EQ(lines({{"maxLines", 2}}), "two\nthree");
  EXPECT_EQ(lines({{"maxLines", 0}}), "");
  // null counts as an argument left out, so the default applies.
  EXPECT_EQ(lines({{"maxLines", nullptr}}), "one\ntwo\nthree");
}

TEST_F(RecentLogs, DefaultIsTheLast200Lines) {
  std::string text;
  for (int i = 1; i <= 250; ++i) text += "line " + std::to_string(i) + "\n";
  write_log("Pelio.x.log", text, std::chrono::system_clock::now());
  const std::string answer = lines();
  EXPECT_TRUE(answer.starts_with("line 51\n")) << answer.substr(0, 20);
  EXPECT_TRUE(answer.ends_with("\nline 250"));
}

TEST_F(RecentLogs, EmptyNewestFileGivesEmptyText) {
  write_log("Pelio.2025-01-30.log", "older\n", std::chrono::system_clock::now() - 1h);
  // The newest file is used even when it is empty; the older one does not take its place.
  write_log("Pelio.2025-01-31.log", "", std::chrono::system_clock::now());
  EXPECT_EQ(lines(), "");
}

TEST_F(RecentLogs, Failures) {
  // The steps build on one folder: first it is missing, then it holds no matching file, then one
  // whose bytes are not valid UTF-8.
  auto answer = call("copy_recent_logs");  // no log folder at all
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.text.find("E3003"), std::string::npos) << answer.text;
  EXPECT_NE(answer.text.find("读取日志目录失败: "), std::string::npos) << answer.text;

  write_log("notes.txt", "x\n", std::chrono::system_clock::now());
  answer = call("copy_recent_logs");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.text.find("未找到日志文件"), std::string::npos) << answer.text;

  write_log("Pelio.bad.log", "\xff\xfe\n", std::chrono::system_clock::now());
  answer = call("copy_recent_logs");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.text.find("读取日志文件失败: "), std::string::npos) << answer.text;

  // The unreadable log is still there, so an error about maxLines shows that the arguments are
  // checked before a file is read.
  answer = call("copy_recent_logs", {{"maxLines", -1}});
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.text.find("maxLines"), std::string::npos) << answer.text;
}

TEST_F(DiagnosticsTest, DiagnosticInfoWithCoreStopped) {
  auto answer = call("get_diagnostic_info");
  ASSERT_TRUE(answer.ok) << answer.text;
  const Json info = Json::parse(answer.text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"system", "proxyStatus", "appVersion", "coreVersion", "uptime"}));
  EXPECT_EQ(info["appVersion"], "1.2.0");
  EXPECT_TRUE(info["coreVersion"].is_null());
  EXPECT_TRUE(info["uptime"].is_null());
  // Compared as text, so the order of the fields counts as well.
  EXPECT_EQ(info["proxyStatus"].dump(),
            R"({"systemProxyEnabled":false,"tunEnabled":false,"mixedPort":7890,"httpPort":7890,"socksPort":7890,"allowLan":false})");
  EXPECT_EQ(info["system"]["os"], "linux");
  EXPECT_EQ(info["system"].size(), 4u);
}

TEST_F(DiagnosticsTest, DiagnosticInfoUsesThePluggedInGatherers) {
  diagnostic_sources().core_status = [] { return CoreSummary{"v1.19.0", 42}; };
  auto answer = call("get_diagnostic_info");
  ASSERT_TRUE(answer.ok) << answer.text;
  const Json info = Json::parse(answer.text);
  EXPECT_EQ(info["coreVersion"], "v1.19.0");
  EXPECT_EQ(info["uptime"], 42);

  diagnostic_sources().proxy_status = []() -> TextResult<Json> { return std::unexpected(std::string("proxy state unavailable")); };
  answer = call("get_diagnostic_info");
  EXPECT_FALSE(answer.ok);
  // The gatherer's error is the whole answer, with no code or prefix around it.
  EXPECT_EQ(answer.text, "proxy state unavailable");
}

}  // namespace
}  // namespace pelio
