// Order actions against the stand-in panel: the exact requests, checkout outcomes, cancellation
// and how refusals reach the page.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/panel_command_test.h"
#include "api/orders.h"
#include "api/response_cache.h"
#include "kit/log_capture.h"

namespace pelio {
namespace {

using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

using OrdersTest = test::PanelCommandTest;

TEST_F(OrdersTest, AnOrderIsSavedShownPaidByLinkAndCancelled) {
  sign_in();
  test::LogCapture logs;
  const auto trade_no = call("save_order", {{"planId", 1}, {"period", "month_price"}, {"couponCode", "PELIO10"}});
  ASSERT_TRUE(trade_no.is_string());
  auto sent = panel->journal_for("/api/v1/user/order/save");
  // Stops the test here when the count is off, so the sent[0] reads below can't run past the end.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // Compared as text, so the member order counts: the camelCase arguments go out under snake_case
  // names, sorted by name.
  EXPECT_EQ(sent[0].body, R"({"coupon_code":"PELIO10","period":"month_price","plan_id":1})");
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_FALSE(sent[0].headers.at("authorization").empty());

  const auto order = call("get_order_detail", {{"tradeNo", trade_no}});
  EXPECT_EQ(order["trade_no"], trade_no);
  // Status 0 is the order before payment. The same order reads 2 after the cancel below, and an
  // order paid from the balance reads 3 in the next test.
  EXPECT_EQ(order["status"], 0);
  EXPECT_EQ(order["period"], "month_price");
  EXPECT_EQ(order["discount_amount"], 150);
  EXPECT_EQ(order["plan"]["name"], "基础套餐");
  sent = panel->journal_for("/api/v1/user/order/detail");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // The number travels in the query, so a GET has neither a body nor a content type, unlike the
  // save above.
  EXPECT_FALSE(sent[0].headers.contains("content-type"));
  EXPECT_TRUE(sent[0].body.empty());

  const auto checkout = call("checkout_order", {{"tradeNo", trade_no}, {"method", 1}});
  // An OrderedJson object compares its members in sequence, so this also pins payment_type before
  // data. The link is built from the panel's first base address and the trade number.
  EXPECT_EQ(checkout, OrderedJson::parse(R"({"payment_type":"redirect","data":")" + panel->api_bases()[0] + "/pay/" +
                                         trade_no.get<std::string>() + "\"}"));
  EXPECT_EQ(panel->journal_for("/api/v1/user/order/checkout").at(0).body,
            R"({"method":1,"trade_no":")" + trade_no.get<std::string>() + "\"}");
  EXPECT_TRUE(logs.contains("[Checkout] Got direct URL: " + checkout["data"].get<std::string>()));

  // Success is JSON null. A rejected call would also compare equal to nullptr here, but call has
  // by then failed the test itself. The next line therefore asks the panel whether the order
  // really changed.
  EXPECT_EQ(call("cancel_order", {{"tradeNo", trade_no}}), nullptr);
  EXPECT_EQ(panel->order_status(trade_no.get<std::string>()), 2);
  EXPECT_EQ(panel->journal_for("/api/v1/user/order/cancel").at(0).body, R"({"trade_no":")" + trade_no.get<std::string>() + "\"}");

  // Without a coupon no coupon key is sent; an empty one is sent as given.
  panel->clear_journal();
  const auto second = call("save_order", {{"planId", 2}, {"period", "month_price"}, {"couponCode", nullptr}});
  call("cancel_order", {{"tradeNo", second}});
  call("save_order", {{"planId", 2}, {"period", "month_price"}});
  // A copy taken now, so the scripted third save below doesn't change the expected count of two.
  const auto saves = panel->journal_for("/api/v1/user/order/save");
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(saves[0].body, R"({"period":"month_price","plan_id":2})");
  EXPECT_EQ(saves[1].body, R"({"period":"month_price","plan_id":2})");
  script("/user/order/save", 200, R"({"data":"1"})");
  call("save_order", {{"planId", 3}, {"period", "onetime_price"}, {"couponCode", ""}});
  EXPECT_EQ(panel->journal_for("/api/v1/user/order/save").back().body, R"({"coupon_code":"","period":"onetime_price","plan_id":3})");
  // Nothing of this touches the response cache.
  EXPECT_EQ(response_cache().size(), 0u);
}

TEST_F(OrdersTest, AnOrderPaidInFullByTheBalanceNeedsNoPayment) {
  sign_in();
  test::LogCapture logs;
  // The demo account's balance (12.34) covers a traffic reset (5.00).
  const auto trade_no = call("save_order", {{"planId", 1}, {"period", "reset_price"}});
  ASSERT_TRUE(trade_no.is_string());
  // Without a link to follow, both members are present and null rather than left out, so the
  // caller can read the same two keys in either outcome.
  EXPECT_EQ(call("checkout_order", {{"tradeNo", trade_no}, {"method", 1}}),
            OrderedJson::parse(R"({"payment_type":null,"data":null})"));
  EXPECT_EQ(panel->order_status(trade_no.get<std::string>()), 3);
  EXPECT_TRUE(logs.contains("[Checkout] Response: {\"type\":-1,\"data\":true}"));
  EXPECT_TRUE(logs.contains("[Checkout] data field: true"));
  // The raw data was true, as the line before shows, yet it is logged as None here: a value that
  // is no string doesn't count as a payment link.
  EXPECT_TRUE(logs.contains("[Checkout] Top level: type=Some(-1), data=None"));
}

TEST_F(OrdersTest, CheckoutAnswersAreReadByTheirData) {
  sign_in();
  struct Case {
    int status;
    std::string body;
    // Also picks the branch in the loop: a value expects an accepted call, nullopt a rejection
    // whose message is in error.
    std::optional<std::string> result;  // the answer, or none for a failure
    std::string error;
  };
  // With status 200, string data gives a redirect whether type is 1 or 0. Without such data, the
  // integer -1 means nothing is left to pay, with or without data true. Neither -1.0 nor "-1"
  // passes for that integer, and type 0 alone fails. A failure takes the body's message if there
  // is one, else the fallback text. The last row shows that status 500 fails even with a usable
  // link in its body.
  const std::vector<Case> cases{
      {200, R"({"type":1,"data":"https://pay.example/x"})", R"({"payment_type":"redirect","data":"https://pay.example/x"})", ""},
      {200, R"({"type":0,"data":"weixin://qr"})", R"({"payment_type":"redirect","data":"weixin://qr"})", ""},
      {200, R"({"type":-1,"data":true})", R"({"payment_type":null,"data":null})", ""},
      {200, R"({"type":-1})", R"({"payment_type":null,"data":null})", ""},
      {200, R"({"type":0})", std::nullopt, "HTTP request failed: 结算失败"},
      {200, R"({"type":-1.0,"data":true})", std::nullopt, "HTTP request failed: 结算失败"},
      {200, R"({"type":"-1","data":true,"message":"odd"})", std::nullopt, "HTTP request failed: odd"},
      {200, R"([-1])", std::nullopt, "HTTP request failed: 结算失败"},
      {500, R"({"message":"订单不存在或已支付"})", std::nullopt, "HTTP request failed: 订单不存在或已支付"},
      {500, R"({"type":1,"data":"https://pay.example/x"})", std::nullopt, "HTTP request failed: 结算失败"},
  };
  for (const auto& c : cases) {
    // Queued for one request, so each row must make exactly one checkout call; a leftover answer
    // would be served to the next row. The trade number T1 needs no real order, as the scripted
    // answer stands in for the lookup.
    script("/user/order/checkout", c.status, c.body);
    if (c.result) {
      EXPECT_EQ(call("checkout_order", {{"tradeNo", "T1"}, {"method", 1}}), OrderedJson::parse(*c.result)) << c.body;
    } else {
      const auto error = call_error("checkout_order", {{"tradeNo", "T1"}, {"method", 1}});
      EXPECT_EQ(error["code"], "E3003") << c.body;
      EXPECT_EQ(error["message"], c.error) << c.body;
    }
  }
}

TEST_F(OrdersTest, TheTradeNumberIsOneQueryValue) {
  sign_in();
  const auto error = call_error("get_order_detail", {{"tradeNo", "1&trade_no=2 /é%"}});
  EXPECT_EQ(error["message"], "HTTP request failed: 订单不存在或已支付");
  const auto sent = panel->journal_for("/api/v1/user/order/detail");
  ASSERT_EQ(sent.size(), 1u);
  // Reserved characters are percent-encoded byte by byte: the space becomes %20 rather than a plus
  // sign, and é becomes the two UTF-8 bytes C3 A9. The underscore stays as it is.
  EXPECT_EQ(sent[0].target, "/api/v1/user/order/detail?trade_no=1%26trade_no%3D2%20%2F%C3%A9%25");
}

TEST_F(OrdersTest, RefusalsAndUnreadableAnswersFailWithTheirTexts) {
  sign_in();
  // Seeded after sign_in, which empties the cache, so the check at the end can tell that the
  // failures left this entry alone.
  response_cache().set_text(CacheKey::orders(), "[]");
  struct Case {
    std::string command;
    json args;
    std::string endpoint;
    int status;
    std::string body;
    // Matched as the start of the error text, because the 502 row gives just the fixed beginning
    // of its message.
    std::string message;
  };
  const json save{{"planId", 1}, {"period", "month_price"}};
  const json trade{{"tradeNo", "T1"}};
  // The panel's own message wins, even under status 200; without one, each command has its own
  // fallback. save_order wants string data, so the number 12345 is refused although the status is
  // 200. The HTML page under 502 fails earlier, at the JSON parsing, and so gets another text.
  const std::vector<Case> cases{
      {"save_order", save, "/user/order/save", 422, R"({"message":"套餐周期参数有误"})", "HTTP request failed: 套餐周期参数有误"},
      {"save_order", save, "/user/order/save", 500, "{}", "HTTP request failed: 创建订单失败"},
      {"save_order", save, "/user/order/save", 200, R"({"data":12345})", "HTTP request failed: 创建订单失败"},
      {"save_order", save, "/user/order/save", 200, R"({"data":12345,"message":"odd"})", "HTTP request failed: odd"},
      {"save_order", save, "/user/order/save", 200, R"({})", "HTTP request failed: 创建订单失败"},
      // A 403 that is no refused session (a banned account, a foreign token) is a plain refusal.
      {"save_order", save, "/user/order/save", 403, R"({"message":"该账户已被停止使用"})", "HTTP request failed: 该账户已被停止使用"},
      {"get_order_detail", trade, "/user/order/detail", 403, R"({"message":"token is error"})",
       "HTTP request failed: token is error"},
      {"get_order_detail", trade, "/user/order/detail", 200, R"({"message":"no data"})", "HTTP request failed: no data"},
      {"get_order_detail", trade, "/user/order/detail", 200, R"("T1")", "HTTP request failed: 获取订单详情失败"},
      {"get_order_detail", trade, "/user/order/detail", 500, "{}", "HTTP request failed: 获取订单详情失败"},
      {"cancel_order", trade, "/user/order/cancel", 500, R"({"message":"只可以取消待支付订单"})", "HTTP request failed: 只可以取消待支付订单"},
      {"cancel_order", trade, "/user/order/cancel", 404, "{}", "HTTP request failed: 取消订单失败"},
      {"cancel_order", trade, "/user/order/cancel", 502, "<html>Bad Gateway</html>", "Invalid JSON response: "},
  };
  for (const auto& c : cases) {
    script(c.endpoint, c.status, c.body);
    const auto error = call_error(c.command, c.args);
    EXPECT_EQ(error["code"], "E3003") << c.command << " " << c.body;
    EXPECT_TRUE(error["message"].get<std::string>().starts_with(c.message)) << c.command << " " << c.body << " -> " << error;
  }
  // A detail whose data is no order names the reader's complaint.
  script("/user/order/detail", 200, R"({"data":null})");
  // Here data is present but null, so the answer gets as far as the order reader. With no data
  // member at all, as in the table, the panel's message is reported instead.
  const auto unreadable = call_error("get_order_detail", trade);
  EXPECT_EQ(unreadable["code"], "E3003");
  EXPECT_TRUE(unreadable["message"].get<std::string>().starts_with("解析订单详情失败: invalid type: null")) << unreadable;
  // None of it ends the session or touches the cache.
  EXPECT_EQ(events.count("session_expired"), 0u);
  EXPECT_TRUE(cached(CacheKey::orders()));
  EXPECT_TRUE(has_credentials());
}

TEST_F(OrdersTest, CancelTakesAnyAcceptedAnswer) {
  sign_in();
  // Under status 200 the body isn't judged: an object, an array, a string, false and null all
  // count as done, and the caller gets null for each.
  for (const std::string body : {R"({"data":true})", "[]", R"("done")", "false", "null"}) {
    script("/user/order/cancel", 200, body);
    EXPECT_EQ(call("cancel_order", {{"tradeNo", "T1"}}), nullptr) << body;
  }
}

TEST_F(OrdersTest, OrdersNeedASessionAndWellFormedArguments) {
  // Runs before sign_in with well-formed arguments, so the missing session is the one thing that
  // can be refused.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"save_order", {{"planId", 1}, {"period", "month_price"}}},
           {"get_order_detail", {{"tradeNo", "T1"}}},
           {"checkout_order", {{"tradeNo", "T1"}, {"method", 1}}},
           {"cancel_order", {{"tradeNo", "T1"}}}}) {
    const auto error = call_error(name, args);
    EXPECT_EQ(error["code"], "E3003") << name;
    EXPECT_EQ(error["message"], "未登录") << name;
  }
  sign_in();
  // In turn: a fraction, a numeric string, a missing period, a number as coupon, a method one
  // above the largest 32-bit signed value (2147483647), and a number as trade number. None is
  // rounded, converted or cut to fit.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"save_order", {{"planId", 1.5}, {"period", "month_price"}}},
           {"save_order", {{"planId", "1"}, {"period", "month_price"}}},
           {"save_order", {{"planId", 1}}},
           {"save_order", {{"planId", 1}, {"period", "month_price"}, {"couponCode", 5}}},
           {"checkout_order", {{"tradeNo", "T1"}, {"method", 2147483648LL}}},
           {"get_order_detail", {{"tradeNo", 5}}}}) {
    // Asks the dispatcher directly because call_error would parse the rejection as JSON, and this
    // test makes no claim about its form. The check that follows tells a rejected command from an
    // unknown name.
    auto answer = dispatcher.invoke_and_wait(name, args);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok) << name << " " << args;
  }
  // sign_in cleared the journal, so this shows that the malformed calls were refused before any
  // request went out.
  EXPECT_TRUE(panel->journal().empty());
}

}  // namespace
}  // namespace pelio
