// The child-process layer: lines in order, the end with its exit code or signal, killing that
// reaps, and children that end on their own are reaped without anybody asking.

#include <signal.h>

#include <mutex>

#include "corectl_fixture.h"
#include "platform/sidecar_process.h"

namespace pelio {
namespace {

using platform::ChildEvent;
using namespace std::chrono_literals;

struct Recorded {
  std::mutex mutex;
  std::vector<ChildEvent> events;
  platform::ChildEventSink sink() {
    return [this](ChildEvent event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    };
  }
  std::vector<ChildEvent> copy() {
    std::lock_guard lock(mutex);
    return events;
  }
};

std::vector<std::string> lines_of(const std::vector<ChildEvent>& events, ChildEvent::Kind kind) {
  std::vector<std::string> lines;
  for (const auto& event : events) {
    if (event.kind == kind) lines.push_back(event.text);
  }
  return lines;
}

TEST(SidecarProcess, DeliversLinesInOrderThenTheExitCode) {
  Recorded recorded;
  // Arguments reach the program one by one, unsplit and uninterpreted.
  auto child = platform::spawn_sidecar("/bin/sh",
                                       {"-c", "printf 'first\\n\\n%s\\nlast-without-feed' \"$1\"; printf 'oops\\n' >&2; exit 3",
                                        "sh", "two words; $(not run)"},
                                       recorded.sink());
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto termination = (*child)->wait();
  EXPECT_EQ(termination.code, 3);
  EXPECT_FALSE(termination.signal.has_value());

  const auto events = recorded.copy();
  EXPECT_EQ(lines_of(events, ChildEvent::Kind::Stdout),
            (std::vector<std::string>{"first", "", "two words; $(not run)", "last-without-feed"}));
  EXPECT_EQ(lines_of(events, ChildEvent::Kind::Stderr), (std::vector<std::string>{"oops"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ChildEvent::Kind::Terminated);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.kind == ChildEvent::Kind::Terminated; }), 1);
  EXPECT_TRUE(test::process_gone((*child)->pid()));
}

TEST(SidecarProcess, KillEndsAndReapsTheChild) {
  Recorded recorded;
  auto child = platform::spawn_sidecar("/bin/sh", {"-c", "echo started; exec sleep 60"}, recorded.sink());
  ASSERT_TRUE(child.has_value()) << child.error();
  const std::uint32_t pid = (*child)->pid();
  ASSERT_TRUE(test::wait_until([&] { return !lines_of(recorded.copy(), ChildEvent::Kind::Stdout).empty(); }, 10s));
  ASSERT_TRUE(test::process_lives(pid));

  ASSERT_TRUE((*child)->kill().has_value());
  // kill returns once the child is reaped and its end delivered: nothing left to wait for.
  EXPECT_TRUE(test::process_gone(pid));
  const auto events = recorded.copy();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ChildEvent::Kind::Terminated);
  EXPECT_EQ(events.back().termination.signal, SIGKILL);
  EXPECT_FALSE(events.back().termination.code.has_value());
  // A second kill of the ended child is no error.
  EXPECT_TRUE((*child)->kill().has_value());
}

TEST(SidecarProcess, AChildThatEndsOnItsOwnIsReapedWithoutItsHandle) {
  Recorded recorded;
  auto child = platform::spawn_sidecar("/bin/sh", {"-c", "exec sleep 0.2"}, recorded.sink());
  ASSERT_TRUE(child.has_value()) << child.error();
  const std::uint32_t pid = (*child)->pid();
  child->reset();  // nobody holds it any more
  EXPECT_TRUE(test::wait_until([&] { return test::process_gone(pid); }, 10s));
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto events = recorded.copy();
        return !events.empty() && events.back().kind == ChildEvent::Kind::Terminated;
      },
      10s));
}

TEST(SidecarProcess, AMissingProgramFailsWithTheSystemsReason) {
  Recorded recorded;
  auto child = platform::spawn_sidecar("/nonexistent/mihomo", {}, recorded.sink());
  ASSERT_FALSE(child.has_value());
  EXPECT_NE(child.error().find("No such file"), std::string::npos) << child.error();
}

TEST(SidecarProcess, TheChildInheritsNoOpenDescriptorsButItsThree) {
  // A descriptor opened without close-on-exec, as some libraries do; numbered high so it cannot
  // be mistaken for the one ls opens.
  const int opened = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(opened, 0);
  const int leaked = ::dup2(opened, 200);
  ::close(opened);
  ASSERT_EQ(leaked, 200);
  Recorded recorded;
  auto child = platform::spawn_sidecar("/bin/sh", {"-c", "ls /proc/self/fd"}, recorded.sink());
  ASSERT_TRUE(child.has_value()) << child.error();
  (*child)->wait();
  ::close(leaked);
  const auto fds = lines_of(recorded.copy(), ChildEvent::Kind::Stdout);
  // 0, 1, 2 and the descriptor ls opened to read the folder.
  EXPECT_LE(fds.size(), 4U);
  EXPECT_EQ(std::find(fds.begin(), fds.end(), std::to_string(leaked)), fds.end());
}

}  // namespace
}  // namespace pelio
