// The event commands: the name table, starting and stopping streams, their configuration, the
// notification stream and the log forwarding in both directions.

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/status_emitter.h"
#include "events/support.h"
#include "kit/child_process.h"
#include "kit/event_recorder.h"
#include "kit/log_capture.h"
#include "state/app_state.h"

namespace pelio::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Shared ground of the tests in this file: a recorder for sent events, a capture of the log, and a
// command caller. The streams belong to emitters that outlive a test, so whatever a test starts is
// ended in the destructor.
class EventCommands : public ::testing::Test {
 protected:
  // The body runs while all three members still exist, so the stop can be called and its log line
  // waited for. Without the stop, a notification stream left running would let the "too early"
  // message of another test go out.
  ~EventCommands() override {
    // Read before the stop, since a stopped emitter no longer reports that it ran. Only a status
    // loop that was running has an exit line to wait for; otherwise the wait could use up its five
    // seconds for nothing.
    const bool status_ran = emitter_running(*status_emitter().state);
    commands_.ok("stop_all_events");
    if (status_ran) logs_.wait_for("Status polling loop exited", 5s);
  }
  // Copies the captured texts in order, without level or target, so that a test can compare a
  // whole sequence at once.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : logs_.events()) out.push_back(e.message);
    return out;
  }
  // Members are destroyed in reverse order: the command caller goes first, then the log capture,
  // and the event recorder last.
  EventRecorder events_;
  LogCapture logs_;
  Commands commands_;
};

TEST_F(EventCommands, TheNameTableIsSortedByKey) {
  Dispatcher dispatcher(std::make_shared<AppState>());
  const auto answer = dispatcher.invoke_and_wait("get_event_names", nlohmann::ordered_json::object());
  ASSERT_TRUE(answer && answer->ok);
  // The raw text is compared because parsing it into nlohmann::json would sort the keys and hide a
  // wrong order.
  EXPECT_EQ(answer->text,
            R"({"connectionChange":"connection-change","coreStatusChange":"core-status-change",)"
            R"("errorOccurred":"error-occurred","logMessage":"log-message","trafficUpdate":"traffic-update"})");
}

TEST_F(EventCommands, StartingTwiceRunsOneLoopAndStoppingAnIdleStreamIsSilent) {
  commands_.ok("configure_status_events", {{"intervalMs", 10}, {"apiBaseUrl", "http://127.0.0.1:" + std::to_string(free_loopback_port())}});
  EXPECT_TRUE(commands_.ok("stop_status_events").is_null());
  EXPECT_TRUE(logs_.events().empty());  // nothing logged, nothing signalled

  commands_.ok("start_status_events");
  commands_.ok("start_status_events");
  // The second start still succeeds as a command. One warning beside one "started" line shows that
  // it was turned away.
  EXPECT_EQ(logs_.count(LogLevel::Warn, "Status emitter already running"), 1u);
  EXPECT_EQ(logs_.count(LogLevel::Info, "Status event emitter started"), 1u);
  EXPECT_EQ(commands_.ok("get_status_events_status"), true);

  commands_.ok("stop_status_events");
  EXPECT_EQ(commands_.ok("get_status_events_status"), false);  // at once, even if a poll still ends
  // The status turns false before the loop has ended, so the exit line has to be waited for before
  // it is counted.
  ASSERT_TRUE(logs_.wait_for("Status polling loop exited", 5s));
  EXPECT_EQ(logs_.count(LogLevel::Debug, "Status polling loop exited"), 1u);  // one loop only
}

// A loop rests its whole interval between polls; a stop must end that rest at once, however long
// the interval (an hour, the longest a configuration can hold), for both streams.
TEST_F(EventCommands, AStopEndsALoopRestingALongIntervalAtOnce) {
  // The second value, 18446744073709551615, does not fit a signed 64-bit count of milliseconds, so
  // a deadline made by plain addition would overflow. The stop has to work there as well.
  for (const std::uint64_t interval : {std::uint64_t{3'600'000}, std::numeric_limits<std::uint64_t>::max()}) {
    // Drops the first round's lines; with them the counts below would come to 2 in the second
    // round.
    logs_.clear();
    const std::string controller = "http://127.0.0.1:" + std::to_string(free_loopback_port());
    commands_.ok("configure_status_events", {{"intervalMs", interval}, {"apiBaseUrl", controller}});
    commands_.ok("configure_traffic_events", {{"intervalMs", interval}, {"apiBaseUrl", controller}});
    commands_.ok("start_status_events");
    commands_.ok("start_traffic_events");
    commands_.ok("stop_status_events");
    commands_.ok("stop_traffic_events");
    // The limit is far below the hour of the first interval, so a loop that slept its interval out
    // would fail here.
    ASSERT_TRUE(logs_.wait_for("Status polling loop exited", 10s)) << interval;
    ASSERT_TRUE(logs_.wait_for("Traffic polling loop exited", 10s)) << interval;
    EXPECT_EQ(logs_.count(LogLevel::Debug, "Status polling loop received stop signal"), 1u);
    EXPECT_EQ(logs_.count(LogLevel::Debug, "Traffic polling loop received stop signal"), 1u);
  }
}

TEST_F(EventCommands, ConfiguringStatusResetsWhatItIsNotGiven) {
  commands_.ok("configure_status_events", {{"intervalMs", 250}, {"apiBaseUrl", "http://127.0.0.1:1"}, {"apiSecret", "s"}});
  EXPECT_EQ(status_config().api_secret, "s");
  // The address is given as null and the secret is left out: both lose their earlier value, the
  // address going back to its default and the secret to none.
  commands_.ok("configure_status_events", {{"intervalMs", 5000}, {"apiBaseUrl", nullptr}});
  const EmitterConfig config = status_config();
  EXPECT_EQ(config.interval_ms, 5000u);
  EXPECT_EQ(config.api_base_url, "http://127.0.0.1:9090");
  EXPECT_FALSE(config.api_secret.has_value());
  EXPECT_FALSE(commands_.call("configure_status_events", {{"intervalMs", -1}}).ok);  // argument error
  // The refused call changed nothing: the interval is still the 5000 set before it.
  EXPECT_EQ(status_config().interval_ms, 5000u);
}

TEST_F(EventCommands, ARunningLoopKeepsItsControllerUntilTheNextStart) {
  auto first = start_stand_in("mixed-port: 0\n");
  auto second = start_stand_in("mixed-port: 0\n");
  const std::size_t probed = journal_requests(second, "GET", "/version").size();  // the start-up wait's
  count_as_own(first);
  commands_.ok("configure_status_events", {{"intervalMs", 10}, {"apiBaseUrl", first.base_url()}});
  commands_.ok("start_status_events");
  commands_.ok("configure_status_events", {{"intervalMs", 10}, {"apiBaseUrl", second.base_url()}});
  ASSERT_TRUE(wait_until([&] { return journal_requests(first, "GET", "/version").size() >= 3; }, 10s));
  EXPECT_EQ(journal_requests(second, "GET", "/version").size(), probed);

  // The first loop has ended (not an earlier test's, whose end may be logged late) before the
  // client's core counts as another one: a poll of it after that would find its core gone.
  const auto exits = [&] { return logs_.count(LogLevel::Debug, "Status polling loop exited"); };
  // Taken before the stop as a baseline, so that only an exit line logged later can satisfy the
  // wait.
  const std::size_t exited = exits();
  commands_.ok("stop_status_events");
  ASSERT_TRUE(wait_until([&] { return exits() > exited && !emitter_running(*status_emitter().state); }, 5s));
  count_as_own(second);  // the client's core started again, on the second controller
  commands_.ok("start_status_events");
  // One request beyond the start-up probes shows that the new start took up the configuration
  // stored while the first loop was running.
  ASSERT_TRUE(wait_until([&] { return journal_requests(second, "GET", "/version").size() > probed; }, 10s));
  // The loop ends before the stand-ins do: a poll that found them gone would start a core anew.
  const std::size_t ended = exits();
  commands_.ok("stop_status_events");
  ASSERT_TRUE(wait_until([&] { return exits() > ended; }, 5s));
}

TEST_F(EventCommands, LogMessagesGoOutOnlyWhileTheNotificationStreamIsStarted) {
  // The command succeeds although the stream is stopped; the message is dropped without an event
  // or a log line.
  commands_.ok("emit_log", {{"level", "info"}, {"message", "too early"}});
  EXPECT_EQ(events_.count("log-message"), 0u);
  EXPECT_TRUE(logs_.events().empty());

  commands_.ok("start_notification_events");
  struct Case {
    const char* level;
    const char* sent;
  };
  // Letter case does not matter, "WARNING" is shortened to "warn", and both an unknown level such
  // as "trace" and an empty one go out as "info".
  for (const Case& c : {Case{"WARNING", "warn"}, Case{"Warn", "warn"}, Case{"trace", "info"}, Case{"", "info"},
                        Case{"ERROR", "error"}, Case{"debug", "debug"}}) {
    // Each case must see its own event only, or the size check and sent[0] would refer to earlier
    // ones.
    events_.clear();
    commands_.ok("emit_log", {{"level", c.level}, {"message", "  Message \"as is\"  "}});
    const auto sent = events_.named("log-message");
    ASSERT_EQ(sent.size(), 1u) << c.level;
    // ordered_json keeps the keys as they were sent. The expected order is also the alphabetical
    // one, so a sorting parser would pass any order.
    const auto payload = nlohmann::ordered_json::parse(sent[0].payload);
    EXPECT_EQ(ordered_keys(payload), (std::vector<std::string>{"level", "message", "timestamp"}));
    EXPECT_EQ(payload.at("level"), c.sent) << c.level;
    EXPECT_EQ(payload.at("message"), "  Message \"as is\"  ");
    // A present-day time counted in seconds, about 1.7 billion, would fall short of this bound;
    // one in milliseconds passes.
    EXPECT_GT(payload.at("timestamp").get<std::int64_t>(), 1'600'000'000'000);
  }

  commands_.ok("stop_notification_events");
  events_.clear();
  commands_.ok("emit_log", {{"level", "info"}, {"message", "too late"}});
  EXPECT_EQ(events_.count("log-message"), 0u);
  EXPECT_FALSE(commands_.call("emit_log", {{"level", "info"}}).ok);  // argument error
}

TEST_F(EventCommands, ASecondStartKeepsTheFirstHandle) {
  commands_.ok("start_notification_events");
  {
    EventRecorder later;  // a different handle at the second start
    // This start only logs a warning. The next message therefore goes to the handle of the first
    // start: none reaches the later recorder and one reaches events_.
    commands_.ok("start_notification_events");
    commands_.ok("emit_log", {{"level", "info"}, {"message", "m"}});
    EXPECT_EQ(later.count("log-message"), 0u);
  }
  EXPECT_EQ(events_.count("log-message"), 1u);
  EXPECT_EQ(logs_.count(LogLevel::Warn, "Notification emitter already running"), 1u);
}

TEST_F(EventCommands, PageMessagesAreLoggedAtTheirLevelUnderFrontend) {
  struct Case {
    const char* level;
    LogLevel logged;
  };
  // The levels are read as in emit_log, but end as log levels: "warning" becomes Warn, while
  // "trace" and the empty level become Info.
  for (const Case& c : {Case{"Error", LogLevel::Error}, Case{"warning", LogLevel::Warn}, Case{"DEBUG", LogLevel::Debug},
                        Case{"trace", LogLevel::Info}, Case{"", LogLevel::Info}}) {
    logs_.clear();
    commands_.ok("log_frontend_message", {{"level", c.level}, {"message", "page said: x"}});
    const auto events = logs_.events();
    // Ends the test if nothing was logged, before events[0] is read.
    ASSERT_EQ(events.size(), 1u) << c.level;
    EXPECT_EQ(events[0].level, c.logged) << c.level;
    EXPECT_EQ(events[0].message, "page said: x");
    EXPECT_EQ(events[0].target, "frontend");
    EXPECT_EQ(events[0].field("source"), "frontend");
  }
  EXPECT_EQ(events_.count("log-message"), 0u);  // the two paths are independent
}

TEST_F(EventCommands, AllStreamsStartAndStopTogether) {
  commands_.ok("configure_status_events", {{"apiBaseUrl", "http://127.0.0.1:" + std::to_string(free_loopback_port())}});
  commands_.ok("configure_traffic_events", {{"apiBaseUrl", "http://127.0.0.1:" + std::to_string(free_loopback_port())}});
  // Started ahead of the others so that start_all_events meets a stream already running: it must
  // warn about that one and still go on to the notification stream.
  commands_.ok("start_status_events");
  logs_.clear();
  EXPECT_TRUE(commands_.ok("start_all_events").is_null());
  EXPECT_EQ(messages(), (std::vector<std::string>{"Traffic event emitter started", "Status emitter already running",
                                                  "Notification event emitter started"}));
  EXPECT_EQ(commands_.ok("get_traffic_events_status"), true);

  logs_.clear();
  commands_.ok("stop_all_events");
  std::vector<std::string> stops;
  // The polling loops may log lines of their own during the stop, so only the emitters' closing
  // lines are kept. Their order is then the order of stopping: traffic, status, notification.
  for (const auto& m : messages()) {
    if (m.ends_with("emitter stopped")) stops.push_back(m);
  }
  EXPECT_EQ(stops, (std::vector<std::string>{"Traffic event emitter stopped", "Status event emitter stopped",
                                             "Notification event emitter stopped"}));
  EXPECT_EQ(commands_.ok("get_traffic_events_status"), false);
  EXPECT_EQ(commands_.ok("get_status_events_status"), false);
}

}  // namespace
}  // namespace pelio::test
