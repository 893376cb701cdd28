/*
 * Checks how TUN mode is switched on and off directly, where an administrator check and, if that
 * fails, an elevation prompt decide whether TunManager records TUN as enabled. The tests pass in a
 * fixed administrator answer and a fake prompt that notes each run and returns a chosen outcome,
 * then look at the error, the log and the record. That record belongs to one shared instance and
 * outlasts a test, so it has to be reset between tests.
 */
#include <gtest/gtest.h>

#include "kit/fake_elevation.h"
#include "kit/log_capture.h"
#include "platform/elevation.h"
#include "system/tun_elevation.h"
#include "system/tun_manager.h"

namespace pelio {
namespace {

struct DirectTun : ::testing::Test {
  std::shared_ptr<test::FakeElevation> elevation = std::make_shared<test::FakeElevation>();
  // The flag is captured by value because the returned tools outlive this parameter. The prompt is
  // shared, so the test sees the runs made through any copy.
  AdminTools tools(bool admin) { return {[admin] { return admin; }, elevation}; }
  // Runs even when a failed ASSERT leaves the test body early, so the next test still starts with
  // TUN off.
  void TearDown() override { TunManager::instance().set_enabled(false); }
};

TEST_F(DirectTun, AdministratorNeedsNoPrompt) {
  ASSERT_TRUE(enable_tun_mode(tools(true)));
  EXPECT_TRUE(elevation->runs().empty());
  EXPECT_TRUE(TunManager::instance().enabled());
}

// The first call already leaves TUN enabled, yet the second must prompt again: neither the record
// nor an earlier consent is used to skip it.
TEST_F(DirectTun, NonAdministratorIsPromptedEachTime) {
  ASSERT_TRUE(enable_tun_mode(tools(false)));
  ASSERT_TRUE(enable_tun_mode(tools(false)));
  ASSERT_EQ(elevation->runs().size(), 2U);
  // The system's own echo behind the prompt (tests/windows: it runs there).
  EXPECT_EQ(elevation->runs()[0].program, platform::echo_request().program);
  EXPECT_EQ(elevation->runs()[0].args, platform::echo_request().args);
  EXPECT_TRUE(TunManager::instance().enabled());
}

TEST_F(DirectTun, RefusedOrFailedPromptLeavesTheRecordOff) {
  for (const auto& answer : {test::FakeElevation::refused(), test::FakeElevation::exited(1)}) {
    elevation->answer = answer;
    // The prompt's own error carries its code in its text ...
    const auto asked = request_elevation(tools(false));
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().code(), "E2001");
    EXPECT_EQ(asked.error().category(), ErrorCategory::Permission);
    EXPECT_EQ(asked.error().message_text(), "E2001: Permission denied");
    // ... which the command passes on inside its own.
    test::LogCapture log;
    // The log capture begins after the separate request above, so the single "Requesting
    // elevation" line expected below comes from this call alone.
    const auto enabled = enable_tun_mode(tools(false));
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().code(), "E3003");
    EXPECT_EQ(enabled.error().message_text(), "E2001: Permission denied");
    // "Requesting elevation on Linux via pkexec"
    EXPECT_EQ(log.with_message("Requesting elevation on " + std::string(platform::system_name()) + " via " +
                               std::string(platform::elevation_tool_name()))
                  .size(),
              1U);
    EXPECT_FALSE(log.contains("TUN device will be created"));
    EXPECT_FALSE(TunManager::instance().enabled());
  }
  // The prompt could not be started at all. Only the start of the text is compared, as the reason
  // follows it.
  elevation->answer = test::FakeElevation::not_started();
  const auto enabled = enable_tun_mode(tools(false));
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().message_text().starts_with("Failed to request elevation: "));
  const auto unstarted = request_elevation(tools(false));
  ASSERT_FALSE(unstarted);
  // Same code as a refusal, so the code alone does not tell the two cases apart.
  EXPECT_EQ(unstarted.error().code(), "E2001");
  // Nobody could be asked: the system's reason, not a denial.
  elevation->answer = test::FakeElevation::unavailable();
  const auto unasked = enable_tun_mode(tools(false));
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error().message_text(), "Failed to request elevation: no authentication agent could ask for the password");
}

TEST_F(DirectTun, DisableSwitchesOffAndReportsASmallElapsedTime) {
  // Sets the record by hand, so switching off is tested without going through a prompt.
  TunManager::instance().set_enabled(true);
  const auto elapsed = disable_tun_mode();
  EXPECT_FALSE(TunManager::instance().enabled());
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  disable_tun_mode();  // already off: still fine
  EXPECT_FALSE(TunManager::instance().enabled());
}

}  // namespace
}  // namespace pelio
