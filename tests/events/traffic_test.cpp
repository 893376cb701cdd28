// The traffic stream and the one-off reading: speeds from the totals of two readings, measured
// on a clock the test moves.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/support.h"
#include "events/traffic_emitter.h"
#include "kit/child_process.h"
#include "kit/event_recorder.h"
#include "kit/fake_clock.h"
#include "kit/log_capture.h"

namespace pelio::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string totals_script(std::uint64_t upload, std::uint64_t download) {
  const json body = {{"downloadTotal", download}, {"uploadTotal", upload}, {"connections", json::array()}};
  return json{{"responses", json::array({{{"method", "GET"}, {"path", "/connections"}, {"body", body.dump()}}})}}.dump();
}

using test::core_yaml;

// Takes a loopback port that was free at the time of the call, so a request finds no controller
// there as long as nothing else binds it meanwhile.
std::string dead_controller() { return "http://127.0.0.1:" + std::to_string(free_loopback_port()); }

TEST(TrafficSpeed, FollowsTheDifferenceOverTheElapsedTime) {
  struct Case {
    std::uint64_t first_up, second_up;
    std::chrono::nanoseconds elapsed;
    std::uint64_t speed;
  };
  // Speed is the difference of totals over seconds: (3000 - 1000) / 2 = 1000 and (13 - 10) / 0.5 =
  // 6, while 1 / 3 drops to 0. The last row divides the largest 64-bit total by a nanosecond, far
  // past the range, and must stop at the maximum.
  for (const Case& c : {
           Case{1000, 3000, 2s, 1000},
           Case{5000, 2000, 1s, 0},  // the core restarted: counters began again
           Case{10, 13, 500ms, 6},
           Case{10, 11, 3s, 0},  // truncated toward zero
           Case{7, 7, 0s, 0},    // no time passed
           Case{0, std::numeric_limits<std::uint64_t>::max(), 1ns, std::numeric_limits<std::uint64_t>::max()},
       }) {
    // A new emitter for each row starts without a sample, so no row is measured against the one
    // before.
    FakeClock clock;
    TrafficEmitter emitter(clock);
    const TrafficEvent first = emitter.compute_locked(c.first_up, 0);
    EXPECT_EQ(first.upload_speed, 0u);  // the first reading has nothing to measure against
    clock.advance(c.elapsed);
    const TrafficEvent second = emitter.compute_locked(c.second_up, 0);
    EXPECT_EQ(second.upload_speed, c.speed) << c.first_up << " -> " << c.second_up;
    // The total is passed on as read, even in the restart row, where it fell from 5000 to 2000 and
    // the speed is 0.
    EXPECT_EQ(second.upload_total, c.second_up);
    EXPECT_EQ(second.download_speed, 0u);
  }
}

// The second value is 2^64, one more than the result type holds, and the third is 2^64 - 2048,
// which converts exactly. Converting an out-of-range or NaN double to an integer is undefined in
// C++, so these inputs have to be caught before the cast.
TEST(TrafficSpeed, SaturatesInsteadOfOverflowing) {
  EXPECT_EQ(saturating_speed(1e30, 1.0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_speed(18446744073709551616.0, 1.0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_speed(18446744073709549568.0, 1.0), 18446744073709549568ull);  // largest double below 2^64
  EXPECT_EQ(saturating_speed(-5.0, 1.0), 0u);
  EXPECT_EQ(saturating_speed(std::nan(""), 1.0), 0u);
  EXPECT_EQ(saturating_speed(3.0, 0.5), 6u);
}

// The speeds are (3000 - 1000) / 2 = 1000 up and (4500 - 500) / 2 = 2000 down. The divisor is the
// 2 s the clock moved; the configured interval of 1000 ms would have given twice as much.
TEST(TrafficOnce, TwoReadingsTwoSecondsApartGiveTheSpeedAndSendWhatTheyAnswer) {
  auto before = start_stand_in(core_yaml, totals_script(1000, 500));
  auto after = start_stand_in(core_yaml, totals_script(3000, 4500));
  FakeClock clock;
  TrafficEmitter emitter(clock);
  EventRecorder events;

  count_as_own(before);
  update_emitter_config(*emitter.state, EmitterConfig{before.base_url(), std::nullopt, 1000});
  ASSERT_TRUE(emitter.emit_once(events.handle().get()));
  clock.advance(2s);
  count_as_own(after);  // the client's core started again
  update_emitter_config(*emitter.state, EmitterConfig{after.base_url(), std::nullopt, 1000});
  const auto event = emitter.emit_once(events.handle().get());
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->upload_speed, 1000u);
  EXPECT_EQ(event->download_speed, 2000u);

  const auto sent = events.named("traffic-update");
  ASSERT_EQ(sent.size(), 2u);
  const auto payload = nlohmann::ordered_json::parse(sent[1].payload);
  // Parsing into ordered_json keeps the written key order; plain json would sort the keys and hide
  // a change.
  EXPECT_EQ(ordered_keys(payload),
            (std::vector<std::string>{"upload_speed", "download_speed", "upload_total", "download_total", "timestamp"}));
  EXPECT_EQ(sent[1].payload, traffic_event_json(*event));
  EXPECT_EQ(payload.at("upload_total"), 3000);
  EXPECT_EQ(payload.at("download_total"), 4500);
  EXPECT_EQ(payload.at("timestamp"),
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
}

TEST(TrafficOnce, AnUnreachableControllerSendsNothingAndKeepsTheSample) {
  auto core = start_stand_in(core_yaml, totals_script(1000, 0));
  count_as_own(core);
  FakeClock clock;
  TrafficEmitter emitter(clock);
  EventRecorder events;
  update_emitter_config(*emitter.state, EmitterConfig{core.base_url(), std::nullopt, 1000});
  ASSERT_TRUE(emitter.emit_once(events.handle().get()));

  update_emitter_config(*emitter.state, EmitterConfig{dead_controller(), std::nullopt, 1000});
  clock.advance(1s);
  const auto failed = emitter.emit_once(events.handle().get());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to get traffic data: HTTP request failed: ")) << failed.error();
  EXPECT_EQ(events.count("traffic-update"), 1u);

  // Back again: measured against the last good reading, over the whole time since.
  update_emitter_config(*emitter.state, EmitterConfig{core.base_url(), std::nullopt, 1000});
  clock.advance(1s);
  const auto back = emitter.emit_once(events.handle().get());
  ASSERT_TRUE(back);
  // The script answers 1000 again, so the difference is 0, and the check below shows that the
  // sample moved on to this reading.
  EXPECT_EQ(back->upload_speed, 0u);
  EXPECT_EQ(emitter.state->last_sample.instant, clock.steady_now());
}

TEST(TrafficStream, SendsAnAllZeroEventEachIntervalWhileTheControllerIsDown) {
  FakeClock clock;
  TrafficEmitter emitter(clock);
  EventRecorder events;
  LogCapture logs;
  update_emitter_config(*emitter.state, EmitterConfig{dead_controller(), std::nullopt, 10});
  emitter.start(events.handle());
  ASSERT_TRUE(wait_until([&] { return events.count("traffic-update") >= 3; }, 10s));
  emitter.stop_stream();
  // The loop may still be polling when stop_stream returns; its exit line marks the point after
  // which the events and log counts can be read.
  ASSERT_TRUE(logs.wait_for("Traffic polling loop exited", 5s));
  for (const auto& event : events.named("traffic-update")) {
    const auto payload = json::parse(event.payload);
    for (const char* key : {"upload_speed", "download_speed", "upload_total", "download_total"}) {
      EXPECT_EQ(payload.at(key), 0) << key;
    }
  }
  EXPECT_EQ(logs.count(LogLevel::Info, "Traffic event emitter started"), 1u);
  EXPECT_EQ(logs.count(LogLevel::Info, "Traffic event emitter stopped"), 1u);
  // The zeros sent while the controller is down are not stored as a sample, so the first good
  // reading later has nothing to measure against and cannot show the whole total as speed.
  EXPECT_FALSE(emitter.state->last_sample.instant.has_value());
}

TEST(TrafficCommands, ConfigureKeepsWhatItIsNotGivenAndOnceAnswersWhatItSent) {
  auto core = start_stand_in(core_yaml, totals_script(42, 7));
  count_as_own(core);
  EventRecorder events;
  Commands commands;
  commands.ok("configure_traffic_events", {{"apiBaseUrl", core.base_url()}, {"apiSecret", "s3"}});
  // A missing apiBaseUrl and a null apiSecret both leave the earlier value in place, so the
  // settings of the two calls add up.
  commands.ok("configure_traffic_events", {{"intervalMs", 5000}, {"apiSecret", nullptr}});
  const EmitterConfig config = traffic_config();
  EXPECT_EQ(config.api_base_url, core.base_url());
  EXPECT_EQ(config.api_secret, "s3");
  EXPECT_EQ(config.interval_ms, 5000u);

  const json answer = commands.ok("emit_traffic_once");
  ASSERT_EQ(events.count("traffic-update"), 1u);
  EXPECT_EQ(answer, json::parse(events.named("traffic-update")[0].payload));
  EXPECT_EQ(answer.at("upload_total"), 42);
  EXPECT_EQ(journal_requests(core, "GET", "/connections").at(0).at("authorization"), "Bearer s3");

  commands.ok("configure_traffic_events", {{"apiBaseUrl", dead_controller()}});
  const auto failed = commands.call("emit_traffic_once");
  ASSERT_FALSE(failed.ok);
  EXPECT_TRUE(failed.error.starts_with("Failed to get traffic data: ")) << failed.error;  // a plain text
  EXPECT_EQ(events.count("traffic-update"), 1u);
}

}  // namespace
}  // namespace pelio::test
