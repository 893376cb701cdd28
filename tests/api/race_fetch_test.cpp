// The parallel request race against loopback servers: winners, cancellation of the rest,
// batches, time-outs, statuses, the benchmark strategy and the body text the parser gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "api/race_fetch.h"
#include "kit/answer_server.h"
#include "kit/child_process.h"
#include "kit/log_capture.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::AnswerServer;
using test::LogCapture;

// The check is an EXPECT because gtest's ASSERT macros return without a value, which a function
// that returns a client cannot do.
HttpClient direct_client() {
  auto client = HttpClient::build({});
  EXPECT_TRUE(client.has_value());
  return *client;
}

// Accepts bodies that start with "ok"; the value is the body.
ResponseParser<std::string> ok_parser() {
  // An empty optional is how a parser refuses a body. The race then treats that request as lost
  // and goes on with the others.
  return make_parser<std::string>([](const std::string& body) -> std::optional<std::string> {
    if (!body.starts_with("ok")) return std::nullopt;
    return body;
  });
}

// Index of the first matching event, or -1 when it never happened. An absent event therefore sorts
// before every real one, which the order checks have to keep in mind.
std::ptrdiff_t position(const std::vector<std::string>& events, const std::string& event) {
  const auto found = std::find(events.begin(), events.end(), event);
  return found == events.end() ? -1 : found - events.begin();
}

// logs is declared before server, so it is constructed first and destroyed last, and it is still
// there while the server shuts down.
class RaceFetchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Held answers are let go before the wait. A request task that still hangs on one could
    // otherwise keep the runtime busy until the ten seconds are over.
    server.release();
    // Detached request tasks of one test must not log into the next one.
    EXPECT_TRUE(Runtime::instance().wait_idle(10s));
  }
  LogCapture logs;
  AnswerServer server;
};

// No addresses means an immediate empty result, with batch size 0 as well as 3, and without a
// single log line.
TEST_F(RaceFetchTest, EmptyListGivesNoneAndSendsNothing) {
  EXPECT_FALSE(race_fetch(direct_client(), {}, ok_parser(), RaceConfig{1s, 0, false}));
  EXPECT_FALSE(race_fetch(direct_client(), {}, ok_parser(), RaceConfig{1s, 3, true}));
  EXPECT_TRUE(server.events().empty());
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(RaceFetchTest, FirstAcceptableAnswerWinsAndTheRestAreAbandoned) {
  test::SilentServer silent;
  // The bodies of /held and /missing would both please the parser. The first must lose because it
  // is late and the second because of its status, so the body alone does not decide.
  server.set("/held", Answer{.body = "ok-late", .hold = true});
  server.set("/missing", Answer{.status = 404, .body = "ok-but-404"});
  server.set("/refused-body", Answer{.body = "nope"});
  // Failures that come first do not stop the race.
  server.set("/winner", Answer{.body = "ok-winner", .delay = 50ms});
  const std::vector<std::string> urls{server.url("/held"), silent.url("/silent"), server.url("/missing"),
                                      server.url("/refused-body"), server.url("/winner")};

  const auto winner = race_fetch(direct_client(), urls, ok_parser(), RaceConfig{30s, 0, false});

  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->url, urls[4]);
  EXPECT_EQ(winner->value, "ok-winner");
  // The held and the silent requests were dropped, their connections closed, without waiting for
  // the 30-second time-out.
  EXPECT_TRUE(logs.wait_for("[race_fetch] Request cancelled: " + urls[0]));
  EXPECT_TRUE(logs.wait_for("[race_fetch] Request cancelled: " + urls[1]));
  // The silent server sees its connection close within 5 seconds. With a time-out of 30 seconds,
  // that can only come from the request being dropped.
  EXPECT_TRUE(silent.wait_closed(1, 5s));
  // The logged time is the very number returned in the result, and success is reported once.
  EXPECT_EQ(logs.count(LogLevel::Debug, "[race_fetch] Success: " + urls[4] + " (" + std::to_string(winner->elapsed_ms) + "ms)"), 1u);
  EXPECT_GE(winner->elapsed_ms, 50u);
  // Losing, failing and being cancelled are normal in a race, so nothing may be logged above debug
  // level.
  for (const auto& event : logs.events()) EXPECT_EQ(event.level, LogLevel::Debug);
}

TEST_F(RaceFetchTest, EveryKindOfFailureEndsInNone) {
  const int closed_port = test::free_loopback_port();
  // The body "ok" would be accepted, so only the status can make this request and the redirect
  // fail.
  server.set("/error", Answer{.status = 503, .body = "ok"});
  server.set("/redirect", Answer{.status = 300, .body = "ok"});
  server.set("/bad", Answer{.body = "{\"ip\":1}"});
  server.set("/slow", Answer{.body = "ok", .hold = true});
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  const std::vector<std::string> urls{server.url("/error"), server.url("/redirect"), server.url("/bad"), refused,
                                      server.url("/slow")};

  EXPECT_FALSE(race_fetch(direct_client(), urls, ok_parser(), RaceConfig{300ms, 0, false}));

  EXPECT_TRUE(logs.contains("[race_fetch] " + urls[0] + " failed: HTTP status server error (503 Service Unavailable)"));
  EXPECT_TRUE(logs.contains("[race_fetch] " + urls[1] + " failed: HTTP status redirection (300 Multiple Choices)"));
  // Only the start of the line is checked, since the reason for a refused connection is worded by
  // the system or the HTTP library.
  EXPECT_TRUE(logs.contains("[race_fetch] " + refused + " failed: "));
  // The configured time-out, not a measured time.
  EXPECT_EQ(logs.count(LogLevel::Debug, "[race_fetch] " + urls[4] + " timeout after 300ms"), 1u);
  // Cancellation happens only when there is a winner. Here each request ended by itself.
  EXPECT_FALSE(logs.contains("Request cancelled"));
  // A body the parser refuses leaves no line.
  for (const auto& event : logs.events()) EXPECT_EQ(event.message.find(urls[2]), std::string::npos) << event.message;
}

// With a batch size of 3 the seven addresses split into a1 to a3, b1 to b3, and c1 alone. /a1 is
// the slowest of its batch at 200 ms, and its end is the earliest moment at which the second batch
// may start.
TEST_F(RaceFetchTest, BatchesRunOneAfterAnotherAndStopAtTheWinner) {
  server.set("/a1", Answer{.status = 500, .delay = 200ms});
  server.set("/a2", Answer{.body = "refused"});
  server.set("/a3", Answer{.status = 404});
  server.set("/b1", Answer{.body = "ok-b1", .delay = 100ms});
  server.set("/b2", Answer{.body = "ok-b2", .hold = true});
  server.set("/b3", Answer{.status = 404});
  // This answer has no delay and would win at once if it were ever requested together with the
  // others.
  server.set("/c1", Answer{.body = "ok-c1"});
  std::vector<std::string> urls;
  for (const char* path : {"/a1", "/a2", "/a3", "/b1", "/b2", "/b3", "/c1"}) urls.push_back(server.url(path));

  const auto winner = race_fetch(direct_client(), urls, ok_parser(), RaceConfig{10s, 3, false});

  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->value, "ok-b1");
  const auto events = server.events();
  // The second batch started only after the slowest request of the first had its answer.
  const auto first_done = position(events, "end /a1");
  ASSERT_GE(first_done, 0);
  // A request that never started has position -1 and fails this comparison too, so it also proves
  // that all three were sent.
  for (const char* path : {"/b1", "/b2", "/b3"}) EXPECT_GT(position(events, std::string("start ") + path), first_done);
  EXPECT_TRUE(logs.wait_for("[race_fetch] Request cancelled: " + urls[4]));
  // The third batch never started.
  server.release();
  // Waiting for idle before counting gives a stray request to /c1 the time to arrive, so the zero
  // is not just an early look.
  ASSERT_TRUE(Runtime::instance().wait_idle(10s));
  EXPECT_EQ(server.requests("/c1"), 0u);
}

// The three sizes are zero, exactly the length of the list, and more than its length.
TEST_F(RaceFetchTest, BatchSizeZeroOrLargerThanTheListRunsOneBatch) {
  for (const std::size_t batch : {std::size_t{0}, std::size_t{7}, std::size_t{10}}) {
    // Each round has its own server, so requests counted in one round cannot satisfy the waits of
    // the next.
    AnswerServer local;
    std::vector<std::string> urls;
    for (int i = 0; i < 7; ++i) {
      const std::string path = "/u" + std::to_string(i);
      local.set(path, Answer{.body = i == 6 ? "ok" : "no", .hold = true});
      urls.push_back(local.url(path));
    }
    // The race blocks until it has an answer, and the answers are held until this thread releases
    // them, so it has to run on another thread.
    auto race = std::async(std::launch::async, [&] {
      return race_fetch(direct_client(), urls, ok_parser(), RaceConfig{10s, batch, false});
    });
    // No answer is given before all seven requests have arrived: they are in flight together.
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(local.wait_requests("/u" + std::to_string(i), 1)) << batch << " " << i;
    local.release();
    const auto winner = race.get();
    ASSERT_TRUE(winner) << batch;
    EXPECT_EQ(winner->url, urls[6]);
    // Abandoned requests may still be talking to this round's server, which is destroyed at the
    // end of the loop body.
    ASSERT_TRUE(Runtime::instance().wait_idle(10s));
  }
}

TEST_F(RaceFetchTest, NoContentAndEveryTwoHundredStatusReachTheParser) {
  server.set("/empty", Answer{.status = 204});
  server.set("/partial", Answer{.status = 206, .body = "x"});
  // The optional is built explicitly around the body, so an empty string still counts as a value
  // and can win.
  auto accept_all = make_parser<std::string>([](const std::string& body) { return std::optional<std::string>(body); });
  auto winner = race_fetch(direct_client(), {server.url("/empty")}, accept_all, RaceConfig{5s, 0, false});
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->value, "");
  winner = race_fetch(direct_client(), {server.url("/partial")}, accept_all, RaceConfig{5s, 0, false});
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->value, "x");
}

TEST_F(RaceFetchTest, InvalidUtf8BecomesReplacementCharacters) {
  // The bytes ff and fe cannot occur in UTF-8, and each is replaced on its own by U+FFFD, which is
  // EF BF BD. The valid three-byte character after the dash passes unchanged.
  server.set("/bytes", Answer{.body = std::string("ok\xff\xfe-\xe4\xbd\xa0")});
  const auto winner = race_fetch(direct_client(), {server.url("/bytes")}, ok_parser(), RaceConfig{5s, 0, false});
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->value, "ok\xEF\xBF\xBD\xEF\xBF\xBD-\xE4\xBD\xA0");
}

TEST_F(RaceFetchTest, BenchmarkWaitsForEveryRequestAndTakesTheFastest) {
  server.set("/slow", Answer{.body = "ok-slow", .delay = 400ms});
  server.set("/fast", Answer{.body = "ok-fast", .delay = 20ms});
  server.set("/stuck", Answer{.body = "ok-stuck", .hold = true});
  server.set("/none1", Answer{.status = 500});
  server.set("/none2", Answer{.body = "no"});
  server.set("/none3", Answer{.status = 404});
  const std::vector<std::string> urls{server.url("/slow"),  server.url("/fast"),  server.url("/stuck"),
                                      server.url("/none1"), server.url("/none2"), server.url("/none3")};

  // The time-out lies well above the 400 ms of the slow answer, so only the held request runs into
  // it. The call therefore takes about 1.5 seconds for the first batch alone.
  const auto winner = benchmark_fetch(direct_client(), urls, ok_parser(), RaceConfig{1500ms, 3, false});

  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->value, "ok-fast");
  // Every request ran to its end: the slow one succeeded, the stuck one timed out, and the
  // second batch (no success) still ran.
  EXPECT_TRUE(logs.contains("[benchmark_fetch] Success: " + urls[0] + " ("));
  EXPECT_EQ(logs.count(LogLevel::Debug, "[benchmark_fetch] " + urls[2] + " timeout after 1500ms"), 1u);
  // This address is in the second batch, although the first had already brought two successes: a
  // success does not stop the benchmark.
  EXPECT_TRUE(logs.contains("[benchmark_fetch] " + urls[3] + " failed: HTTP status server error (500"));
  EXPECT_FALSE(logs.contains("Request cancelled"));
  EXPECT_FALSE(logs.contains("[race_fetch]"));
}

TEST_F(RaceFetchTest, BenchmarkWithoutAnySuccessGivesNone) {
  server.set("/a", Answer{.status = 500});
  server.set("/b", Answer{.body = "no"});
  // With a batch size of 1 the requests go out one at a time, and the failure of /a must not keep
  // /b from being tried.
  EXPECT_FALSE(benchmark_fetch(direct_client(), {server.url("/a"), server.url("/b")}, ok_parser(), RaceConfig{2s, 1, true}));
  EXPECT_EQ(server.requests("/b"), 1u);
}

TEST_F(RaceFetchTest, ParserRunsInSeveralTasksAtOnce) {
  // Two bodies whose parsing overlaps: each parser call waits until the other has started.
  server.set("/p1", Answer{.body = "no"});
  server.set("/p2", Answer{.body = "no"});
  std::mutex mutex;
  std::condition_variable both;
  int inside = 0;
  bool overlapped = false;
  // Both calls refuse their body, so neither request can win and have the other cancelled. Waiting
  // on the condition releases the mutex, which lets the second call in while the first is still
  // inside.
  auto parser = make_parser<int>([&](const std::string&) -> std::optional<int> {
    std::unique_lock lock(mutex);
    ++inside;
    both.notify_all();
    overlapped = both.wait_for(lock, 5s, [&] { return inside >= 2; }) || overlapped;
    return std::nullopt;
  });
  // Batch size 0 puts both requests in flight together. With a size of 1 the second would not
  // start before the first was done.
  EXPECT_FALSE(race_fetch(direct_client(), {server.url("/p1"), server.url("/p2")}, parser, RaceConfig{10s, 0, false}));
  EXPECT_TRUE(overlapped);
}

}  // namespace
}  // namespace pelio
