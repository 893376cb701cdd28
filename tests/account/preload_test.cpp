// Preloading the account lists after sign-in: what lands in the cache, what a refusal leaves out,
// and a sign-out during a slow preload.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/panel_command_test.h"
#include "api/invitations.h"
#include "api/preload.h"
#include "api/response_cache.h"
#include "kit/child_process.h"
#include "kit/log_capture.h"

namespace pelio {
namespace {

using OrderedJson = nlohmann::ordered_json;
using PreloadTest = test::PanelCommandTest;

// Runs the preload against a scripted panel, both through the page command and by direct call, and
// checks what reaches the shared response cache. The table here pairs each endpoint with the cache
// key it fills, so one loop can compare requests sent with entries stored. Tests that hold the run
// handle wait on it; the one that goes through the command has to watch the cache instead. A
// session must exist before a preload starts, and answers that come back after it ended must not
// be stored.
const std::vector<std::pair<std::string, CacheKey>>& preloaded_keys() {
  static const std::vector<std::pair<std::string, CacheKey>> keys{
      {"/user/plan/fetch", CacheKey::plans()},
      {"/user/invite/fetch", CacheKey::invite_info()},
      {"/user/stat/getTrafficLog", CacheKey::traffic_log()},
      {"/user/order/getPaymentMethod", CacheKey::payment_methods()},
      {"/user/order/fetch", CacheKey::orders()},
  };
  return keys;
}

TEST_F(PreloadTest, WithoutASessionNothingStarts) {
  test::LogCapture logs;
  EXPECT_EQ(call("preload_user_data"), nullptr);
  // The command answers null even when a preload does start, so only the direct call's empty
  // handle shows that no run was created.
  EXPECT_EQ(preload_user_data(), nullptr);
  EXPECT_EQ(logs.count(LogLevel::Warn, "[Preload] Not logged in, skipping"), 2u);
  EXPECT_FALSE(logs.contains("[Preload] Preload tasks spawned"));
  EXPECT_TRUE(panel->journal().empty());
}

TEST_F(PreloadTest, FillsTheFiveListsWithoutAnnouncingThem) {
  sign_in();
  test::LogCapture logs;
  const auto run = preload_user_data();
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->wait());
  for (const auto& [endpoint, key] : preloaded_keys()) {
    EXPECT_TRUE(cached(key)) << endpoint;
    EXPECT_EQ(requests(endpoint), 1u) << endpoint;
  }
  EXPECT_EQ(response_cache().size(), 5u);
  // Preloading fills the cache silently; this event belongs to the background refresh of a stale
  // entry.
  EXPECT_EQ(events.count("cache_updated"), 0u);
  EXPECT_EQ(logs.count(LogLevel::Info, "[Preload] Plans loaded (3 items)"), 1u);
  EXPECT_EQ(logs.count(LogLevel::Info, "[Preload] Invite info loaded"), 1u);
  EXPECT_EQ(logs.count(LogLevel::Info, "[Preload] Payment methods loaded (3 items)"), 1u);
  EXPECT_EQ(logs.count(LogLevel::Info, "[Preload] Orders loaded (0 items)"), 1u);
  EXPECT_TRUE(logs.contains("[Preload] Traffic log loaded ("));
  // The screens now open from the cache.
  ASSERT_TRUE(get_invite_info());
  EXPECT_EQ(call("fetch_orders"), OrderedJson::array());
  EXPECT_EQ(call("fetch_plans").size(), 3u);
  // The counts are still 1 after the three reads above, so those were answered from the cache. An
  // empty order list counts as a hit too and is not fetched again.
  EXPECT_EQ(requests("/user/invite/fetch"), 1u);
  EXPECT_EQ(requests("/user/plan/fetch"), 1u);
  EXPECT_EQ(requests("/user/order/fetch"), 1u);
}

TEST_F(PreloadTest, ARefusedListIsLeftOutAndTheOthersStay) {
  sign_in();
  test::LogCapture logs;
  script("/user/order/getPaymentMethod", 500, R"({"message":"遇到了些问题"})");
  EXPECT_EQ(call("preload_user_data"), nullptr);
  // The command hands back no run to wait on, so the test polls for the four lists that succeed.
  // Waiting for idle afterwards gives a wrongly stored fifth entry time to show up before the size
  // is checked again.
  ASSERT_TRUE(test::wait_until([&] { return response_cache().size() == 4u; }, std::chrono::seconds(10)));
  ASSERT_TRUE(Runtime::instance().wait_idle());
  EXPECT_FALSE(cached(CacheKey::payment_methods()));
  EXPECT_EQ(response_cache().size(), 4u);
  EXPECT_FALSE(logs.contains("Payment methods loaded"));
  // A 500 on one list is an ordinary failure and leaves the saved sign-in in place.
  EXPECT_TRUE(has_credentials());
}

TEST_F(PreloadTest, ASignOutDuringASlowPreloadLeavesTheCacheEmpty) {
  sign_in();
  test::LogCapture logs;
  // Every answer takes a while; the invitation answer has its own shape.
  script("/user/invite/fetch", 200, R"({"data":{"codes":[],"stat":[1,2,3,4,5]}})", 1, 400);
  for (const auto& [endpoint, key] : preloaded_keys()) {
    if (key.kind() != CacheKey::Kind::InviteInfo) script(endpoint, 200, R"({"data":[]})", 1, 400);
  }
  const auto run = preload_user_data();
  ASSERT_TRUE(run);
  // Every request is at the panel before the user signs out.
  ASSERT_TRUE(test::wait_until([&] { return panel->journal().size() == 5u; }, std::chrono::seconds(10)));
  ASSERT_TRUE(logout());
  // Waiting for the run matters: without it the cache could be empty just because the delayed
  // answers had not arrived yet.
  ASSERT_TRUE(run->wait());
  EXPECT_EQ(response_cache().size(), 0u);
  EXPECT_TRUE(logs.contains("[Preload] Session changed, orders dropped"));
  for (const auto& event : logs.events()) {
    // A "loaded" line would mean that a list was accepted after the sign-out. Other preload lines,
    // such as the "dropped" one, may appear.
    EXPECT_FALSE(event.message.starts_with("[Preload]") && event.message.find(" loaded") != std::string::npos)
        << event.message;
  }

  // The next account's own preload is not disturbed by what the first one left running.
  sign_in();
  const auto next = preload_user_data();
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->wait());
  EXPECT_EQ(response_cache().size(), 5u);
}

}  // namespace
}  // namespace pelio
