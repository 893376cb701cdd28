// Child processes held by a pidfd: output through pipes, killed and reaped.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace pelio::platform {
namespace {

std::string read_all(OutputStream& stream) {
  std::string text;
  char buffer[256];
  // Zero and negative results both end the loop, so a read error looks the same as the end of the
  // stream.
  for (long n; (n = stream.read_some(buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// A process that has exited but not been waited for keeps its /proc entry, so this stays false
// until it is reaped.
bool has_ended(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  return !stat;  // reaped: the entry is gone
}

TEST(ChildProcess, OutputPipesAndKillAndReap) {
  // Writing err first means it is already in its pipe once out has been read. The exec turns the
  // shell itself into sleep; as a separate child, sleep would outlive the kill, hold the pipes
  // open and stall the reads below.
  auto child = spawn_with_output("/bin/sh", {"-c", "echo err >&2; echo out; exec sleep 600"});
  ASSERT_TRUE(child) << child.error();
  const std::uint32_t pid = child->process->pid();
  std::string first(4, '\0');
  ASSERT_EQ(child->stdout_stream->read_some(first), 4);
  EXPECT_EQ(first, "out\n");
  EXPECT_FALSE(has_ended(pid));

  child->process->kill_and_reap();
  EXPECT_TRUE(has_ended(pid));
  // The pipes end with the process.
  EXPECT_EQ(read_all(*child->stdout_stream), "");
  EXPECT_EQ(read_all(*child->stderr_stream), "err\n");
  // A second call finds nothing to do.
  child->process->kill_and_reap();
}

TEST(ChildProcess, AProcessThatEndedByItselfIsReaped) {
  auto child = spawn_with_output("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(child);
  // Reading to the end waits for the shell to close its output by exiting, so no kill is needed to
  // end it.
  EXPECT_EQ(read_all(*child->stdout_stream), "");
  child->process->kill_and_reap();
  EXPECT_TRUE(has_ended(child->process->pid()));
}

TEST(ChildProcess, TheChildStartsWithNoBlockedSignals) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous;
  // A signal mask is inherited through fork and exec. SIGTERM is signal 15, so a mask passed on
  // unchanged would read 0000000000004000.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  auto child = spawn_with_output("/bin/sh", {"-c", "grep SigBlk /proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(*child->stdout_stream), "SigBlk:\t0000000000000000\n");
  child->process->kill_and_reap();
}

TEST(ChildProcess, SpawnFailuresCarryTheSystemText) {
  const auto missing = spawn_with_output("/nonexistent/core", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(ChildProcess, RunProgramCollectsOutputAndExitCode) {
  // A nonzero exit code is still a result; only a program that cannot be started gives none.
  const auto run = run_program("sh", {"-c", "printf 'a\\nb'; exit 3"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->output, "a\nb");
  EXPECT_FALSE(run_program("/nonexistent/tool", {}));
}

}  // namespace
}  // namespace pelio::platform
