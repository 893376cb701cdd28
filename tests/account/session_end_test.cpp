// A session the panel has ended, met on every account route: the panel's definite "not signed in"
// (the real panel's 403 "未登录或登陆已过期", or a 401) ends the session the same way everywhere
// and only once, and a refusal that arrives for a session no longer in force ends nothing.

#include <future>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/panel_command_test.h"
#include "api/account.h"
#include "api/response_cache.h"
#include "auth/credentials.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

using nlohmann::json;

struct Route {
  const char* command;
  json args;
  const char* endpoint;  // the request the refusal answers
  bool wrapped;          // the route hands its failures on inside an E3003
};

// Every authenticated route the pages call, each starting from an empty cache for itself.
const std::vector<Route>& routes() {
  static const std::vector<Route> all{
      {"get_user_info", json::object(), "/user/getSubscribe", false},
      {"fetch_and_save_subscription", json::object(), "/user/getSubscribe", false},
      {"get_notices", json::object(), "/user/notice/fetch", false},
      {"get_invite_info", json::object(), "/user/invite/fetch", false},
      {"generate_invite_code", json::object(), "/user/invite/save", false},
      {"get_traffic_log", json::object(), "/user/stat/getTrafficLog", true},
      {"fetch_plans", json::object(), "/user/plan/fetch", false},
      {"fetch_orders", json::object(), "/user/order/fetch", true},
      {"get_payment_methods", json::object(), "/user/order/getPaymentMethod", true},
      {"save_order", {{"planId", 1}, {"period", "month_price"}}, "/user/order/save", false},
      {"get_order_detail", {{"tradeNo", "T1"}}, "/user/order/detail", false},
      {"checkout_order", {{"tradeNo", "T1"}, {"method", 1}}, "/user/order/checkout", false},
      {"cancel_order", {{"tradeNo", "T1"}}, "/user/order/cancel", false},
      {"check_coupon", {{"planId", 1}, {"code", "PELIO10"}}, "/user/coupon/check", false},
      {"redeem_gift_card", {{"code", "GIFT-BALANCE"}}, "/user/redeemgiftcard", false},
  };
  return all;
}

class SessionEndTest : public test::PanelCommandTest {
 protected:
  // The error record of a refused call, taken out of its E3003 where the route wraps.
  json refusal(const Route& route) {
    auto error = call_error(route.command, route.args);
    if (!route.wrapped) return error;
    EXPECT_EQ(error["code"], "E3003") << route.command;
    return json::parse(error.value("message", std::string("{}")));
  }
  // A cached entry that no route reads, to see the cache emptied.
  static CacheKey marker_key() { return CacheKey::custom("session-end-marker"); }
  void keep_something_cached() { response_cache().set_text(marker_key(), "[]"); }
};

TEST_F(SessionEndTest, EveryRouteEndsARefusedSessionOnce) {
  enum class Refusal { RealPanel, Unauthorized };
  for (const auto refusal_kind : {Refusal::RealPanel, Refusal::Unauthorized}) {
    for (const auto& route : routes()) {
      SCOPED_TRACE(std::string(route.command) + (refusal_kind == Refusal::RealPanel ? " / 403" : " / 401"));
      sign_in();
      keep_something_cached();
      events.clear();
      if (refusal_kind == Refusal::RealPanel) {
        // The panel forgets the session, as a password reset elsewhere does; every route then
        // answers 403 "未登录或登陆已过期".
        panel->end_sessions(panel->demo_account().email);
      } else {
        script(route.endpoint, 401, R"({"message":"Unauthenticated."})");
      }
      EXPECT_EQ(refusal(route)["code"], "E4005");
      EXPECT_GE(requests(route.endpoint), 1u);
      EXPECT_EQ(response_cache().size(), 0u);
      ASSERT_EQ(events.count("session_expired"), 1u);
      EXPECT_EQ(json::parse(events.named("session_expired")[0].payload), json({{"reason", "token_expired"}}));

      // Asked again with the ended session (a reload, a poll): refused alike, ended no second time.
      if (refusal_kind == Refusal::Unauthorized) script(route.endpoint, 401, R"({"message":"Unauthenticated."})");
      EXPECT_EQ(refusal(route)["code"], "E4005");
      EXPECT_EQ(events.count("session_expired"), 1u);
      // The saved sign-in stays until the user signs out or in again.
      EXPECT_TRUE(has_credentials());
      panel->clear_script();
    }
  }
}

TEST_F(SessionEndTest, RoutesRefusedTogetherEndTheSessionOnce) {
  sign_in();
  keep_something_cached();
  events.clear();
  panel->end_sessions(panel->demo_account().email);
  std::vector<std::future<std::optional<CommandAnswer>>> calls;
  for (const char* name : {"get_user_info", "get_notices", "fetch_orders", "fetch_plans", "get_invite_info", "get_traffic_log"}) {
    calls.push_back(std::async(std::launch::async, [this, name] { return dispatcher.invoke_and_wait(name, json::object()); }));
  }
  for (auto& call : calls) {
    const auto answer = call.get();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_NE(answer->text.find("E4005"), std::string::npos) << answer->text;
  }
  ASSERT_TRUE(Runtime::instance().wait_idle());
  EXPECT_EQ(events.count("session_expired"), 1u);
  EXPECT_EQ(response_cache().size(), 0u);
}

TEST_F(SessionEndTest, AnotherForbiddenAnswerKeepsTheSession) {
  sign_in();
  keep_something_cached();
  events.clear();
  // A banned account, a foreign subscription token, a near miss of the text: refusals, but the
  // panel has not said the session is gone.
  for (const char* body : {R"({"message":"该账户已被停止使用"})", R"({"message":"token is error"})",
                           R"({"message":"未登录"})", R"({"message":["未登录或登陆已过期"]})", "{}"}) {
    for (const auto& route : routes()) {
      script(route.endpoint, 403, body);
      auto answer = dispatcher.invoke_and_wait(route.command, route.args);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->text.find("E4005"), std::string::npos) << route.command << " " << body << " -> " << answer->text;
      panel->clear_script();
    }
  }
  EXPECT_EQ(events.count("session_expired"), 0u);
  EXPECT_TRUE(cached(marker_key()));
}

TEST_F(SessionEndTest, ARefusalThatArrivesAfterANewSignInEndsNothing) {
  sign_in();
  const auto first = load_credentials();
  ASSERT_TRUE(first);
  // The panel forgets the first session, but its answer to the order list is slow to come.
  panel->end_sessions(panel->demo_account().email);
  script("/user/order/fetch", 403, R"({"message":"未登录或登陆已过期"})", 1, 400);
  auto late = std::async(std::launch::async, [this] { return dispatcher.invoke_and_wait("fetch_orders", json::object()); });
  while (requests("/user/order/fetch") == 0) std::this_thread::yield();
  // Meanwhile the user signs in again.
  const auto demo = panel->demo_account();
  ASSERT_TRUE(login(demo.email, demo.password));
  const auto second = load_credentials();
  ASSERT_TRUE(second);
  ASSERT_NE(second->auth_data, first->auth_data);
  keep_something_cached();
  events.clear();

  const auto answer = late.get();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(events.count("session_expired"), 0u);
  EXPECT_TRUE(cached(marker_key()));
  // The new session works, and ends on its own refusal.
  EXPECT_TRUE(dispatcher.invoke_and_wait("get_notices", json::object())->ok);
  panel->end_sessions(demo.email);
  EXPECT_EQ(call_error("get_order_detail", {{"tradeNo", "T1"}})["code"], "E4005");
  EXPECT_EQ(events.count("session_expired"), 1u);
}

TEST_F(SessionEndTest, AfterSignOutARefusalEndsNothing) {
  sign_in();
  const std::string auth = load_credentials()->auth_data;
  ASSERT_TRUE(logout());
  EXPECT_FALSE(end_expired_session(auth));
  EXPECT_EQ(events.count("session_expired"), 0u);
}

}  // namespace
}  // namespace pelio
