// The service log's line format and its file: append-only, whole lines from parallel writers,
// recreated after a delete, and never through a link.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "service/service_kit.h"
#include "service_log.h"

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

}  // namespace
}  // namespace pelio::helper
