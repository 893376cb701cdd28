/*
 * Checks four test helpers: a hand-driven clock, a temporary data home, an event recorder and a
 * log capture. The last three replace process-wide state (environment variables, the global app
 * handle, the log pipeline) and must put it back when they go out of scope. Their tests therefore
 * plant a known outer value, use the helper in an inner block and look at the outer value again
 * afterwards. The event and log tests also clear the global they planted, so that nothing is left
 * for a later test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "kit/event_recorder.h"
#include "kit/fake_clock.h"
#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "utils/time_text.h"

namespace pelio {
namespace {

using namespace std::chrono;

TEST(TestKit, FakeClockMovesOnlyWhenTold) {
  test::FakeClock clock;
  EXPECT_EQ(rfc3339_utc(clock.now(), 0, true), "2025-01-31T08:15:42Z");
  const auto steady = clock.steady_now();
  clock.advance(seconds{90});
  // 42 s plus 90 s is 132 s, so the wall clock reads 2 min 12 s past 08:15.
  EXPECT_EQ(rfc3339_utc(clock.now(), 0, true), "2025-01-31T08:17:12Z");
  EXPECT_EQ(clock.steady_now() - steady, seconds{90});
  clock.set(test::utc_time(2025, 1, 1));  // backwards: the monotonic clock stays
  EXPECT_EQ(rfc3339_utc(clock.now(), 0, true), "2025-01-01T00:00:00Z");
  EXPECT_EQ(clock.steady_now() - steady, seconds{90});
  clock.set(test::utc_time(2025, 1, 1, 0, 0, 5));
  // Only the forward step of 5 s counts: 90 + 5 = 95.
  EXPECT_EQ(clock.steady_now() - steady, seconds{95});
}

TEST(TestKit, TempDataHomePointsTheXdgFoldersIntoItAndCleansUp) {
  test::ScopedEnv data("XDG_DATA_HOME", "/nonexistent/data");
  // One variable starts set and the other unset, so both a value and an absence have to be
  // restored.
  test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  std::filesystem::path root;
  {
    test::TempDataHome home;
    root = home.path();
    EXPECT_EQ(std::getenv("XDG_DATA_HOME"), home.data_home().string());
    EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), home.config_home().string());
    EXPECT_TRUE(std::filesystem::is_directory(home.data_home()));
    // Leaves the folder non-empty, so the cleanup must delete its contents too.
    std::ofstream(home.data_home() / "file") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_STREQ(std::getenv("XDG_DATA_HOME"), "/nonexistent/data");
  EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), nullptr);
}

TEST(TestKit, EventRecorderReceivesEventsFromOtherThreadsAndRestoresTheHandle) {
  auto outer = std::make_shared<AppHandle>();
  set_global_app_handle(outer);
  {
    test::EventRecorder recorder;
    EXPECT_EQ(global_app_handle(), recorder.handle());
    std::thread emitter([] {
      emit_global("core-status-change", R"({"coreRunning":true})");
      emit_global("traffic-update", "{}");
      emit_global("core-status-change", R"({"coreRunning":false})");
    });
    // A wait uses up the event it returns: the second one yields the later payload, and the third
    // finds nothing and times out.
    const auto first = recorder.wait_for("core-status-change");
    const auto second = recorder.wait_for("core-status-change");
    // Joined before the ASSERT, which returns from the test on failure; destroying a thread that
    // is still joinable would end the process.
    emitter.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->payload, R"({"coreRunning":true})");
    EXPECT_EQ(second->payload, R"({"coreRunning":false})");
    EXPECT_FALSE(recorder.wait_for("core-status-change", milliseconds{20}));
    EXPECT_EQ(recorder.count("traffic-update"), 1u);
  }
  EXPECT_EQ(global_app_handle(), outer);
  set_global_app_handle(nullptr);
}

TEST(TestKit, LogCaptureRecordsEventsAndRestoresThePipeline) {
  // Refuses every level, so the debug event below is recorded only if the capture takes this
  // pipeline's place.
  struct Quiet : LogPipeline {
    bool enabled(LogLevel, std::string_view) const override { return false; }
    void write(const LogEvent&) override {}
  };
  auto quiet = std::make_shared<Quiet>();
  install_log_pipeline(quiet);
  {
    test::LogCapture capture;
    log_debug("pelio_lib::tray", "Tray ready", {{"count", 2}, {"ok", true}, {"name", "x"}});
    std::thread([] { log_warn("pelio_lib::core", "[Core API] slow answer"); }).join();
    ASSERT_TRUE(capture.wait_for("slow answer"));
    const auto tray = capture.with_message("Tray ready");
    ASSERT_EQ(tray.size(), 1u);
    EXPECT_EQ(tray[0].level, LogLevel::Debug);
    EXPECT_EQ(tray[0].target, "pelio_lib::tray");
    EXPECT_EQ(tray[0].field("count"), "2");
    EXPECT_EQ(tray[0].field("ok"), "true");
    EXPECT_EQ(tray[0].field("name"), "x");
    EXPECT_EQ(tray[0].field("missing"), std::nullopt);
    EXPECT_EQ(capture.count(LogLevel::Warn, "[Core API] slow answer"), 1u);
    EXPECT_FALSE(capture.contains("never logged"));
  }
  EXPECT_EQ(current_log_pipeline(), quiet);
  install_log_pipeline(nullptr);
}

}  // namespace
}  // namespace pelio
