/*
 * Drives the dispatcher with small test commands and with commands of its own, and checks name
 * matching, argument checks, answer texts and calls that overlap. A call passes the name lookup
 * and the argument check before its handler runs, and the handler's value or rejection comes back
 * as text. Handlers are plain functions, so the fixture hands them its gate through a global
 * pointer. SetUp places a new gate; TearDown opens it and waits for the runtime to go idle, so
 * that handlers are done before the gate is destroyed. The last tests build their own dispatcher
 * and need no gate.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/dispatcher.h"
#include "state/app_state.h"
#include "utils/app_handle.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;

// A gate that test commands wait on, so a test controls when they finish.
struct Gate {
  std::mutex mutex;
  // Handlers waiting for the gate and the test waiting for a count share this variable, so each
  // change calls notify_all; notify_one could wake only a waiter whose condition still fails.
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and is not lowered again, so it tells how many handlers have come in so far,
  // not how many are blocked now.
  int waiting = 0;
  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_for_waiters(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

Gate* gate = nullptr;
std::atomic<int> handler_runs{0};

CommandResult blocking_command(const CommandCall&) {
  gate->wait();
  return Json("released");
}

// Answers with the arguments it got. The counter shows whether a call reached the handler at all.
CommandResult counting_command(const CommandCall& call) {
  ++handler_runs;
  return Json(call.args);
}

CommandResult failing_command(const CommandCall&) { return reject(AppError::message("Cannot get app data dir")); }

// The bytes ff and fe cannot occur in UTF-8. The handler itself succeeds, and the failure comes
// when its value is written as JSON text.
CommandResult unserialisable_command(const CommandCall&) { return Json(std::string("\xff\xfe broken")); }

CommandResult nothing_command(const CommandCall&) { return Json(); }

// The third value makes note optional. With an empty object the error names email, the first
// required key here.
constexpr ArgSpec counting_args[] = {
    {"email", ArgType::String},
    {"timeoutMs", ArgType::U64},
    {"note", ArgType::String, true},
};

constexpr CommandEntry test_entries[] = {
    {"test_blocking", blocking_command},
    {"test_counting", counting_command, counting_args},
    {"test_failing", failing_command},
    {"test_unserialisable", unserialisable_command},
    {"test_nothing", nothing_command},
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gate_ = std::make_unique<Gate>();
    gate = gate_.get();
    handler_runs = 0;
  }
  // The gate has to open before the wait, because a handler still blocked on it would keep the
  // runtime from going idle.
  void TearDown() override {
    gate->release();
    ASSERT_TRUE(Runtime::instance().wait_idle(10s));
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  Dispatcher dispatcher_{state_, {CommandTable(test_entries)}};
  std::unique_ptr<Gate> gate_;
};

TEST_F(DispatcherTest, VersionAnswersWhileOtherCommandsAreBlocked) {
  std::vector<std::future<std::optional<CommandAnswer>>> blocked;
  for (int i = 0; i < 12; ++i) {
    blocked.push_back(std::async(std::launch::async, [&] { return dispatcher_.invoke_and_wait("test_blocking", Json::object()); }));
  }
  // Past this line all twelve handlers are inside the gate, so the answers that follow cannot come
  // from a moment before they started.
  ASSERT_TRUE(gate->wait_for_waiters(12));

  bool answered_inline = false;
  CommandAnswer version;
  // The responder writes to local variables by reference and the flag is read right after invoke
  // returns, which checks that the answer came during the call.
  ASSERT_TRUE(dispatcher_.invoke("get_version", Json::object(), {}, [&](CommandAnswer a) {
    answered_inline = true;
    version = std::move(a);
  }));
  EXPECT_TRUE(answered_inline) << "get_version must be answered before invoke returns";
  EXPECT_TRUE(version.ok);
  // Answer texts are JSON, so a string comes with its quotes.
  EXPECT_EQ(version.text, "\"1.2.0\"");

  // An ordinary command still runs while twelve others are stuck.
  auto counted = dispatcher_.invoke_and_wait("test_counting", Json{{"email", "a@b.c"}, {"timeoutMs", 5}});
  ASSERT_TRUE(counted);
  EXPECT_TRUE(counted->ok);

  gate->release();
  for (auto& f : blocked) {
    auto answer = f.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "\"released\"");
  }
}

TEST_F(DispatcherTest, ImmediateCommandsAnswerTheirValues) {
  auto variant = dispatcher_.invoke_and_wait("get_auth_right_ui_variant", Json::object());
  ASSERT_TRUE(variant);
  EXPECT_EQ(variant->text, "1");  // the number, not the text "1"
  auto names = dispatcher_.invoke_and_wait("get_event_names", Json::object());
  ASSERT_TRUE(names);
  const auto table = nlohmann::json::parse(names->text);
  EXPECT_EQ(table.size(), 5u);
  EXPECT_EQ(table["trafficUpdate"], "traffic-update");
  EXPECT_EQ(table["coreStatusChange"], "core-status-change");
  EXPECT_EQ(table["connectionChange"], "connection-change");
  EXPECT_EQ(table["errorOccurred"], "error-occurred");
  EXPECT_EQ(table["logMessage"], "log-message");
}

TEST_F(DispatcherTest, MatchingIsExact) {
  // The names differ from get_version in case, by a space at either end, or by one letter less or
  // more; an empty and a very long name are tried as well. For each of them invoke returns false
  // and leaves the responder uncalled.
  for (const char* name : {"Get_version", "GET_VERSION", "get_version ", " get_version", "get_versio", "get_versionx", "",
                           "a_name_that_is_far_longer_than_any_command_of_the_table_could_ever_be_at_all"}) {
    bool responded = false;
    EXPECT_FALSE(dispatcher_.invoke(name, Json::object(), {}, [&](CommandAnswer) { responded = true; })) << name;
    EXPECT_FALSE(responded) << name;
  }
  EXPECT_EQ(command_not_found_text("get_Version"), "Command get_Version not found");
}

TEST_F(DispatcherTest, BadArgumentsAreRejectedBeforeTheHandlerRuns) {
  struct Case {
    Json args;
    const char* expected;
  };
  // A number of the wrong kind and one out of range read differently: 1.5 is an invalid type for
  // u64, while -1 is an invalid value. The text "10" is not converted to a number.
  const Case cases[] = {
      {Json::object(), "invalid args `email` for command `test_counting`: command test_counting missing required key email"},
      {Json{{"email", 5}, {"timeoutMs", 1}}, "invalid args `email` for command `test_counting`: invalid type: integer `5`, expected a string"},
      {Json{{"email", "x"}}, "invalid args `timeoutMs` for command `test_counting`: command test_counting missing required key timeoutMs"},
      {Json{{"email", "x"}, {"timeoutMs", "10"}}, "invalid args `timeoutMs` for command `test_counting`: invalid type: string \"10\", expected u64"},
      {Json{{"email", "x"}, {"timeoutMs", -1}}, "invalid args `timeoutMs` for command `test_counting`: invalid value: integer `-1`, expected u64"},
      {Json{{"email", "x"}, {"timeoutMs", 1.5}}, "invalid args `timeoutMs` for command `test_counting`: invalid type: floating point `1.5`, expected u64"},
      {Json{{"email", "x"}, {"timeoutMs", 1}, {"note", 3}}, "invalid args `note` for command `test_counting`: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    auto answer = dispatcher_.invoke_and_wait("test_counting", c.args);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->text, c.expected);
  }
  // Seven calls were refused above, so a count of zero proves that none reached the handler. The
  // three accepted calls below then bring it to exactly three.
  EXPECT_EQ(handler_runs.load(), 0);

  // Optional arguments may be absent or null; unknown extra keys are ignored.
  for (const Json& args : {Json{{"email", "x"}, {"timeoutMs", 1}}, Json{{"email", "x"}, {"timeoutMs", 1}, {"note", nullptr}},
                           Json{{"email", "x"}, {"timeoutMs", 1}, {"extra", true}}}) {
    auto answer = dispatcher_.invoke_and_wait("test_counting", args);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->text;
  }
  EXPECT_EQ(handler_runs.load(), 3);
}

TEST_F(DispatcherTest, AppErrorRejectionIsAStringHoldingTheRecord) {
  auto answer = dispatcher_.invoke_and_wait("test_failing", Json::object());
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  // The rejection text is JSON in itself: one parse gives the record, not a string that would need
  // a second parse.
  const auto record = nlohmann::json::parse(answer->text);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["code"], "E3003");
  EXPECT_EQ(record["message"], "Cannot get app data dir");
}

TEST_F(DispatcherTest, UnserialisableValueRejectsWithTheWritersMessage) {
  auto answer = dispatcher_.invoke_and_wait("test_unserialisable", Json::object());
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_NE(answer->text.find("UTF-8"), std::string::npos) << answer->text;
}

TEST_F(DispatcherTest, HandlerWithoutValueAnswersNull) {
  auto answer = dispatcher_.invoke_and_wait("test_nothing", Json::object());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->text, "null");
}

TEST_F(DispatcherTest, TwoCallsOfTheSameCommandRunAtOnce) {
  auto first = std::async(std::launch::async, [&] { return dispatcher_.invoke_and_wait("test_blocking", Json::object()); });
  auto second = std::async(std::launch::async, [&] { return dispatcher_.invoke_and_wait("test_blocking", Json::object()); });
  // Both handlers are inside at the same time: neither waits for the other.
  ASSERT_TRUE(gate->wait_for_waiters(2));
  // Opened only after both handlers were counted; if calls of one command were queued, the second
  // would not arrive while the first is blocked.
  gate->release();
  EXPECT_TRUE(first.get()->ok);
  EXPECT_TRUE(second.get()->ok);
}

TEST(CommandTable, NamesAreUniqueAndLowerSnakeCase) {
  Dispatcher dispatcher(std::make_shared<AppState>());
  EXPECT_TRUE(dispatcher.duplicate_names().empty());
  std::set<std::string_view> names;
  for (const CommandEntry* entry : dispatcher.entries()) {
    EXPECT_TRUE(names.insert(entry->name).second) << entry->name;
    EXPECT_EQ(entry->name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string_view::npos) << entry->name;
    // Compares addresses: the lookup must lead to this very entry, not to another with the same
    // name.
    EXPECT_EQ(dispatcher.find(entry->name), entry);
  }
  EXPECT_TRUE(names.contains("get_version"));
  EXPECT_TRUE(names.contains("get_connection_status"));
}

TEST(StatusCommands, ConnectionFlagAndTrafficCounters) {
  auto state = std::make_shared<AppState>();
  Dispatcher dispatcher(state);
  auto connected = dispatcher.invoke_and_wait("get_connection_status", Json{{"ignored", 1}});
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->text, "false");
  // The change is made on the state object shared with the dispatcher, so the command has to read
  // the flag at each call instead of keeping a copy.
  state->set_connected(true);
  EXPECT_EQ(dispatcher.invoke_and_wait("get_connection_status", Json::object())->text, "true");
  state->set_connected(false);
  EXPECT_EQ(dispatcher.invoke_and_wait("get_connection_status", Json::object())->text, "false");

  auto traffic = dispatcher.invoke_and_wait("get_traffic_stats", Json::object());
  ASSERT_TRUE(traffic);
  EXPECT_EQ(traffic->text, R"({"upload":0,"download":0,"upload_speed":0,"download_speed":0})");
}

// Closing and quitting from the pages: the loopback bridge sets no window exit, so a browser page
// learns there is no window and cannot end the program; the desktop's answers pass through.
TEST(WindowExitCommands, AnswerWhatTheWindowSaysAndQuitOnlyWhereThereIsOne) {
  auto state = std::make_shared<AppState>();
  Dispatcher dispatcher(state);
  auto handle = std::make_shared<AppHandle>();
  // The window commands find the window through this global handle, not through the AppState given
  // to the dispatcher.
  set_global_app_handle(handle);
  EXPECT_EQ(dispatcher.invoke_and_wait("get_window_close_action", Json::object())->text, "null");
  EXPECT_EQ(dispatcher.invoke_and_wait("quit_app", Json::object())->text, "false");

  bool tray = true;
  int quits = 0;
  // The first callback tells whether closing the window hides it (true gives "hide", false gives
  // "quit"); the second carries out the quit.
  handle->set_window_exit({[&] { return tray; }, [&] { ++quits; }});
  EXPECT_EQ(dispatcher.invoke_and_wait("get_window_close_action", Json::object())->text, "\"hide\"");
  tray = false;
  EXPECT_EQ(dispatcher.invoke_and_wait("get_window_close_action", Json::object())->text, "\"quit\"");
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(dispatcher.invoke_and_wait("quit_app", Json{{"ignored", true}})->text, "true");
  EXPECT_EQ(quits, 1);
  // The callbacks refer to local variables of this test, so the handle must not stay reachable
  // after it returns.
  set_global_app_handle(nullptr);
}

}  // namespace
}  // namespace pelio
