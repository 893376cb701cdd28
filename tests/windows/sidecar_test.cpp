// The client's own core on Windows runs in a job of its own: what the core starts (even a
// process that tries to leave the job) ends when the core is killed, when the core ends, and when
// the client ends (a normal exit that never stopped its core, or TerminateProcess). The helper
// service's core (a child of a session of its own) runs in one too, which its kill ends whole.

#include <gtest/gtest.h>
#include <windows.h>

#include <mutex>

#include "platform/process.h"
#include "platform/sidecar_process.h"
#include "windows/windows_kit.h"

namespace pelio::test {
namespace {

// The id in the first line "<word> <id>" of `lines`, 0 when there is none yet.
DWORD id_after(const std::vector<std::string>& lines, std::string_view word) {
  for (const auto& line : lines) {
    if (line.starts_with(std::string(word) + " ")) return static_cast<DWORD>(std::stoul(line.substr(word.size() + 1)));
  }
  return 0;
}

struct Lines {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(line));
  }
  DWORD id(std::string_view word) {
    std::lock_guard lock(mutex);
    return id_after(seen, word);
  }
};

TEST(SidecarJob, KillEndsTheCoreAndEverythingItStarted) {
  Lines lines;
  auto core = platform::spawn_sidecar(PELIO_TEST_CHILD, {"spawn", "wait"}, [&](platform::ChildEvent event) {
    if (event.kind == platform::ChildEvent::Kind::Stdout) lines.add(event.text);
  });
  ASSERT_TRUE(core.has_value()) << core.error();
  ASSERT_TRUE(wait_until([&] { return lines.id("child") != 0; }));
  const DWORD child = lines.id("child");
  const DWORD pid = (*core)->pid();
  EXPECT_TRUE(process_running(pid));
  EXPECT_TRUE(process_running(child));
  ASSERT_TRUE((*core)->kill().has_value());
  EXPECT_FALSE(process_running(pid));
  EXPECT_FALSE(process_running(child));
}

TEST(SidecarJob, ACoreThatEndsTakesWhatItStartedWithIt) {
  Lines lines;
  bool ended = false;
  auto core = platform::spawn_sidecar(PELIO_TEST_CHILD, {"spawn", "exit=4"}, [&](platform::ChildEvent event) {
    if (event.kind == platform::ChildEvent::Kind::Stdout) lines.add(event.text);
    if (event.kind == platform::ChildEvent::Kind::Terminated) ended = true;
  });
  ASSERT_TRUE(core.has_value()) << core.error();
  const auto termination = (*core)->wait();
  EXPECT_TRUE(ended);
  EXPECT_EQ(termination.code, 4);
  const DWORD child = lines.id("child");
  ASSERT_NE(child, 0U);
  EXPECT_FALSE(process_running(child));
}

TEST(SidecarJob, NothingOutlivesTheClientHoweverItEnds) {
  for (const std::string ending : {"exit", "wait"}) {
    SCOPED_TRACE(ending);
    auto client = platform::spawn_with_output(PELIO_SIDECAR_CLIENT, {ending, PELIO_TEST_CHILD, "spawn", "wait"});
    ASSERT_TRUE(client.has_value()) << client.error().message();
    std::string said;
    char buffer[256];
    std::vector<std::string> seen;
    while (id_after(seen, "core") == 0) {
      const long n = client->stdout_stream->read_some(buffer);
      ASSERT_GT(n, 0) << said;
      said.append(buffer, static_cast<std::size_t>(n));
      seen.clear();
      for (std::size_t start = 0, end; (end = said.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = said.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        seen.push_back(std::move(line));
      }
    }
    const DWORD core = id_after(seen, "core");
    const DWORD child = id_after(seen, "child");
    ASSERT_NE(child, 0U) << said;
    EXPECT_TRUE(process_running(child));
    // "exit" ends by itself, once told the child was seen; "wait" is ended from outside, as a
    // killed client is.
    if (ending == "wait") {
      client->process->kill_and_reap();
    } else {
      const std::wstring name = L"Local\\pelio-sidecar-client-" + std::to_wstring(client->process->pid());
      HANDLE told = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
      ASSERT_NE(told, nullptr);
      ::SetEvent(told);
      // Held until the client has ended: the last handle closed would take the event with it.
      client->process->wait_for_end();
      ::CloseHandle(told);
      EXPECT_EQ(client->process->exit_status().value().value, 0);
      client->process->kill_and_reap();
    }
    EXPECT_TRUE(wait_until([&] { return !process_running(core) && !process_running(child); }));
  }
}

// The id after "child " in what `stream` says, read until it is there (0: the stream ended first).
DWORD child_named_by(platform::OutputStream& stream) {
  std::string said;
  char buffer[256];
  for (;;) {
    std::vector<std::string> seen;
    for (std::size_t start = 0, end; (end = said.find('\n', start)) != std::string::npos; start = end + 1) {
      seen.push_back(said.substr(start, end - start));
    }
    if (const DWORD id = id_after(seen, "child"); id != 0) return id;
    const long n = stream.read_some(buffer);
    if (n <= 0) return 0;
    said.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(ServiceCoreJob, StopEndsTheCoreAndWhatItStartedAlsoAfterTheCoreEndedByItself) {
  for (const std::string ending : {"wait", "exit=3"}) {
    SCOPED_TRACE(ending);
    auto core = platform::spawn_with_output(PELIO_TEST_CHILD, {"spawn", ending}, {.own_session = true});
    ASSERT_TRUE(core.has_value()) << core.error().message();
    const DWORD child = child_named_by(*core->stdout_stream);
    ASSERT_NE(child, 0U);
    const DWORD pid = core->process->pid();
    if (ending == "wait") {
      EXPECT_TRUE(process_running(pid));
    } else {
      core->process->wait_for_end();
      EXPECT_EQ(core->process->exit_status().value().value, 3);
    }
    // What the core started runs on until the core is stopped, the way a stop after a crash finds it.
    EXPECT_TRUE(process_running(child));
    core->process->kill_and_reap();
    EXPECT_FALSE(process_running(pid));
    EXPECT_FALSE(process_running(child));
  }
}

}  // namespace
}  // namespace pelio::test
