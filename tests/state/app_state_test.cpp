/*
 * Pins the two text forms of a core status and the state a fresh AppState starts in. The JSON form
 * and the debug form are built from the same CoreStatus but differ in how they show an absent
 * value: null in one, None in the other.
 */
#include <gtest/gtest.h>

#include "browser/browser.h"
#include "state/app_state.h"

namespace pelio {
namespace {

TEST(CoreStatusForm, JsonAndDebugForms) {
  struct Case {
    CoreStatus status;
    const char* json;
    const char* debug;
  };
  // The last case uses 2^64 - 1 as uptime: both forms must print it digit for digit, which a
  // detour through a double would round up to 18446744073709551616.
  const Case cases[] = {
      {CoreStatus{}, R"({"running":false,"mode":"NotRunning","version":null,"uptime":null,"service_mode":false})",
       "CoreStatus { running: false, mode: NotRunning, version: None, uptime: None, service_mode: false }"},
      {CoreStatus{true, CoreMode::Sidecar, "v1.19.0", 42, false},
       R"({"running":true,"mode":"Sidecar","version":"v1.19.0","uptime":42,"service_mode":false})",
       "CoreStatus { running: true, mode: Sidecar, version: Some(\"v1.19.0\"), uptime: Some(42), service_mode: false }"},
      {CoreStatus{true, CoreMode::Service, std::nullopt, 18446744073709551615ull, true},
       R"({"running":true,"mode":"Service","version":null,"uptime":18446744073709551615,"service_mode":true})",
       "CoreStatus { running: true, mode: Service, version: None, uptime: Some(18446744073709551615), service_mode: true }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core_status_to_value(c.status), c.json);
    EXPECT_EQ(core_status_debug(c.status), c.debug);
  }
}

TEST(AppStateDefaults, StartsDisconnectedWithZeroTrafficAndBrowserDefaults) {
  AppState state;
  EXPECT_FALSE(state.connected());
  const auto traffic = state.traffic();
  EXPECT_EQ(traffic.upload + traffic.download + traffic.upload_speed + traffic.download_speed, 0u);
  // The browser is reached through this pointer below, so a missing one has to stop the test here.
  ASSERT_TRUE(state.browser);
  const BrowserConfig config = state.browser->config();
  EXPECT_EQ(config.proxy_host, "127.0.0.1");
  EXPECT_EQ(config.proxy_port, 7890);
  EXPECT_EQ(config.window_width, 420.0);
  EXPECT_EQ(config.window_height, 650.0);
  EXPECT_FALSE(config.devtools_enabled);
  EXPECT_FALSE(config.user_agent.has_value());
  EXPECT_EQ(config.window_title, "Pelio Browser");
  EXPECT_FALSE(state.browser->window_label().has_value());
  EXPECT_EQ(state.browser->status(), BrowserStatus::idle());
  EXPECT_FALSE(state.browser->sessions().current().has_value());
  EXPECT_TRUE(state.browser->sessions().history().empty());
}

}  // namespace
}  // namespace pelio
