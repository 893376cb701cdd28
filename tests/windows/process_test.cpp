// Child processes on Windows: arguments arrive exactly as given, both output streams are read
// to their end, a held child is killed, and a program runs to its exit code.

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <thread>

#include "platform/process.h"
#include "platform/windows/win_command_line.h"
#include "platform/windows/win_util.h"
#include "windows/windows_kit.h"

namespace pelio::test {
namespace {

std::string read_all(platform::OutputStream& stream) {
  std::string text;
  char buffer[256];
  for (long n; (n = stream.read_some(buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

const std::vector<std::string> awkward_arguments = {
    "plain", "", "two words", "tab\there", "quote\"inside", "\"quoted\"", "back\\slash", "trailing\\",
    "trailing space\\", "\\\\server\\share dir\\", "a\\\\\"b", "new\nline", "\xc3\xa9t\xc3\xa9",
};

TEST(CommandLine, EveryArgumentComesBackWhole) {
  std::vector<std::wstring> args;
  for (const auto& arg : awkward_arguments) args.push_back(platform::win::widen(arg));
  const std::wstring line = platform::win::command_line(L"C:\\Program Files\\x.exe", args);
  int count = 0;
  LPWSTR* split = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(split, nullptr);
  ASSERT_EQ(count, static_cast<int>(args.size()) + 1) << platform::win::narrow(line);
  EXPECT_EQ(std::wstring(split[0]), L"C:\\Program Files\\x.exe");
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(std::wstring(split[i + 1]), args[i]) << i;
  ::LocalFree(split);
}

TEST(CommandLine, OnlyWhatNeedsQuotesIsQuoted) {
  EXPECT_EQ(platform::win::quote_argument(L"C:\\Pelio\\pelio-service.exe"), L"C:\\Pelio\\pelio-service.exe");
  EXPECT_EQ(platform::win::quote_argument(L"C:\\Program Files\\Pelio\\pelio-service.exe"),
            L"\"C:\\Program Files\\Pelio\\pelio-service.exe\"");
  EXPECT_EQ(platform::win::quote_argument(L""), L"\"\"");
  EXPECT_EQ(platform::win::quote_argument(L"a\\\"b"), L"\"a\\\\\\\"b\"");
  EXPECT_EQ(platform::win::quote_argument(L"end dir\\"), L"\"end dir\\\\\"");
}

TEST(Spawn, TheChildGetsItsArgumentsAndBothStreamsAreRead) {
  auto spawned = platform::spawn_with_output(PELIO_TEST_CHILD, awkward_arguments);
  ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
  std::string err;
  std::thread err_reader([&] { err = read_all(*spawned->stderr_stream); });
  const std::string out = read_all(*spawned->stdout_stream);
  err_reader.join();
  std::string expected;
  for (const auto& arg : awkward_arguments) expected += "[" + arg + "]\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(err, "stderr line\n");
  spawned->process->kill_and_reap();
}

TEST(Spawn, KillEndsARunningChildAndItsStreams) {
  auto spawned = platform::spawn_with_output(PELIO_TEST_CHILD, {"wait"});
  ASSERT_TRUE(spawned.has_value());
  const DWORD pid = spawned->process->pid();
  // Running: it has said its first line. Killed while it is still being set up, a console child
  // under Wine can leave the console host made for it behind, holding the streams open.
  std::string said;
  char buffer[256];
  while (said.find('\n') == std::string::npos) {
    const long n = spawned->stdout_stream->read_some(buffer);
    ASSERT_GT(n, 0) << said;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(said, "[wait]\n");
  EXPECT_TRUE(process_running(pid));
  spawned->process->kill_and_reap();
  EXPECT_FALSE(process_running(pid));
  // The streams end once the child is gone.
  read_all(*spawned->stdout_stream);
  read_all(*spawned->stderr_stream);
  // Killing again is harmless.
  spawned->process->kill_and_reap();
}

TEST(Spawn, AMissingProgramFailsWithTheSystemsError) {
  TempFolder folder;
  const auto spawned = platform::spawn_with_output(folder.path() / "missing.exe", {});
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error().value(), ERROR_FILE_NOT_FOUND);
}

TEST(RunProgram, GivesTheExitCodeAndTheOutput) {
  const auto run = platform::run_program(PELIO_TEST_CHILD, {"exit=3", "one two"});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->output, "[exit=3]\n[one two]\n");
}

}  // namespace
}  // namespace pelio::test
