// The cached panel lists against the stand-in panel: answers from the cache of any age, one
// background refresh per stale key and its `cache_updated`, the refusals of each list, and a
// sign-out while a refresh is under way.

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/panel_command_test.h"
#include "api/panel_lists.h"
#include "auth/credentials.h"
#include "kit/log_capture.h"

namespace pelio {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Checks the four cached panel lists at two levels: through the dispatcher, where an answer may
// come from the response cache, and through the fetch functions, where scripted bodies show how
// each list judges an answer. The tests share the fixture's fake clock, event recorder and panel
// journal. A typical path is to fetch once, advance the clock past the lifetime, read again to
// start a background refresh, then wait for the event or an idle runtime before counting requests.
// That wait must come first, or the counts would be taken while the refresh still runs.
struct Member {
  const char* command;
  const char* path;
  CacheKey key;
  // Must equal the lifetime the command really uses: the test reads once at exactly this age and
  // once a millisecond later, so a wrong value here fails on one side or the other.
  std::chrono::seconds ttl;
};

const Member members[] = {
    {"fetch_plans", "/user/plan/fetch", CacheKey::plans(), std::chrono::seconds(60)},
    {"fetch_orders", "/user/order/fetch", CacheKey::orders(), std::chrono::seconds(60)},
    {"get_payment_methods", "/user/order/getPaymentMethod", CacheKey::payment_methods(), std::chrono::seconds(300)},
    {"get_traffic_log", "/user/stat/getTrafficLog", CacheKey::traffic_log(), std::chrono::seconds(300)},
};


// Drops the value type, so results of four different list types can sit in one array and be
// checked by one loop.
template <typename T>
std::optional<std::string> failure_of(const TextResult<T>& result) {
  // The second branch names the optional type because nullopt and a plain string have no common
  // type for the conditional.
  return result ? std::nullopt : std::optional<std::string>(result.error());
}

// Adds helpers that keep the answer as raw text. The fixture's call parses it, which would lose
// the byte-for-byte comparison between a cached answer and the first one.
class PanelListsTest : public test::PanelCommandTest {
 protected:
  // An order of the signed-in user, so the order list is not empty.
  void place_order() {
    // Sends the save directly, past the dispatcher. The caller must be signed in, since the stored
    // credentials are dereferenced for the request headers. A failed assertion in here leaves this
    // helper but not the test that called it.
    auto client = create_api_client(std::chrono::seconds(3));
    ASSERT_TRUE(client);
    auto saved = send_api_request(*client, "POST", "/user/order/save",
                                  build_request_headers(load_credentials()->auth_data, json_content_type, {}),
                                  Json{{"period", "month_price"}, {"plan_id", 1}});
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body.dump();
  }
  // The call's answer as the page receives it: the JSON text, or the rejection's text.
  CommandAnswer answer_of(std::string_view name) {
    auto answer = dispatcher.invoke_and_wait(name, json::object());
    EXPECT_TRUE(answer) << name;
    // An unknown command has already been recorded as a failure; the empty answer lets the caller
    // go on without reading an absent value.
    return answer.value_or(CommandAnswer{});
  }
  static std::string rejected_text(const CommandAnswer& answer) {
    EXPECT_FALSE(answer.ok) << answer.text;
    return answer.text;
  }
  static json rejection(const CommandAnswer& answer) { return json::parse(rejected_text(answer)); }
  // The record a wrapped failure carries inside its E3003.
  static json unwrapped(const std::string& text) {
    // Parses twice: the outer message is itself JSON text. For example
    // {"code":"E3003","message":"{\"code\":\"E4005\",...}"} yields the inner record with E4005.
    const auto outer = json::parse(text);
    EXPECT_EQ(outer["code"], "E3003") << text;
    return json::parse(outer["message"].get<std::string>());
  }
  // Polls the journal until the request shows up. Clear the journal first, otherwise an earlier
  // request to the same endpoint ends the wait at once.
  void wait_until_requested(const std::string& endpoint) const {
    while (panel->journal_for("/api/v1" + endpoint).empty()) std::this_thread::yield();
  }
};

TEST_F(PanelListsTest, AListIsAskedOnceFreshForItsLifetimeAndRenewedBehindAStaleAnswer) {
  sign_in();
  place_order();
  for (const auto& m : members) {
    SCOPED_TRACE(m.command);
    // Resets journal and events for each list, so the counts of 1 and 2 below belong to this
    // member alone.
    panel->clear_journal();
    events.clear();
    const auto first = answer_of(m.command);
    ASSERT_TRUE(first.ok) << first.text;
    ASSERT_TRUE(json::parse(first.text).is_array());
    // The event check further down expects a first record right after the opening bracket, so an
    // empty list would not do. That is why an order was placed before the loop.
    EXPECT_FALSE(json::parse(first.text).empty());
    EXPECT_EQ(requests(m.path), 1u);

    // Up to its lifetime exactly, the copy is fresh.
    clock.advance(m.ttl);
    // For the plans this read happens at 60.000 s and must still cost nothing; the one after it,
    // at 60.001 s, is stale.
    EXPECT_EQ(answer_of(m.command).text, first.text);
    EXPECT_EQ(requests(m.path), 1u);

    // A moment later the copy is stale: answered at once, renewed behind it, announced.
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(answer_of(m.command).text, first.text);
    const auto event = events.wait_for("cache_updated");
    ASSERT_TRUE(event);
    // The event alone doesn't prove that the background work is over. Once the runtime is idle, a
    // surplus request or event would have been recorded and would show in the counts.
    ASSERT_TRUE(Runtime::instance().wait_idle());
    EXPECT_EQ(requests(m.path), 2u);
    EXPECT_EQ(events.count("cache_updated"), 1u);
    // A generic object: "data" before "key", every record's members sorted by name.
    const json expected{{"data", json::parse(first.text)}, {"key", m.key.text()}};
    EXPECT_EQ(event->payload, expected.dump());
    EXPECT_TRUE(event->payload.starts_with(R"({"data":[{")")) << event->payload;

    // The renewed copy is fresh again.
    EXPECT_EQ(answer_of(m.command).text, first.text);
    EXPECT_EQ(requests(m.path), 2u);
  }
}

TEST_F(PanelListsTest, AnswersKeepTheRecordsDeclarationOrderAndTheEventSortsThem) {
  sign_in();
  const auto answer = answer_of("get_payment_methods");
  ASSERT_TRUE(answer.ok) << answer.text;
  // ordered_json keeps the members as they stand in the text; plain json would sort them and hide
  // the difference this test is about.
  const auto methods = ordered_json::parse(answer.text);
  ASSERT_FALSE(methods.empty());
  std::vector<std::string> keys;
  for (const auto& [key, value] : methods[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "payment", "icon", "handling_fee_percent",
                                            "handling_fee_fixed", "sort", "enable"}));
  // The stand-in sends the fee rate as the real panel does, a decimal string.
  EXPECT_EQ(methods[1]["handling_fee_percent"], 0.6);

  // One second past the 300-second lifetime, so the next read starts the refresh whose event is
  // examined.
  clock.advance(std::chrono::seconds(301));
  ASSERT_TRUE(answer_of("get_payment_methods").ok);
  const auto event = events.wait_for("cache_updated");
  ASSERT_TRUE(event);
  const auto payload = ordered_json::parse(event->payload);
  keys.clear();
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "key"}));
  EXPECT_EQ(payload["key"], "payment_methods");
  keys.clear();
  for (const auto& [key, value] : payload["data"][1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"enable", "handling_fee_fixed", "handling_fee_percent", "icon", "id", "name",
                                            "payment", "sort"}));

  // Rates of the traffic log are decimal strings too; whole ones are written with ".0".
  const auto log = answer_of("get_traffic_log");
  ASSERT_TRUE(log.ok) << log.text;
  // Looks in the raw text because 1 and 1.0 compare equal once parsed.
  EXPECT_NE(log.text.find(R"("server_rate":1.0,)"), std::string::npos) << log.text;
  EXPECT_NE(log.text.find(R"("server_rate":1.5,)"), std::string::npos) << log.text;
}

TEST_F(PanelListsTest, AStaleBurstCostsOneRequestAndOneEvent) {
  sign_in();
  ASSERT_TRUE(answer_of("fetch_plans").ok);
  const std::string old_answer = answer_of("fetch_plans").text;
  // Past the 60-second lifetime. The first two reads above were a fetch and a cached answer, so
  // the old text is known before the copy goes stale.
  clock.advance(std::chrono::seconds(61));
  panel->clear_journal();
  // The panel is slow to answer the refresh; three more reads meet the same stale copy.
  script("/user/plan/fetch", 200, R"({"data":[{"name":"新套餐","id":9,"show":1,"month_price":"990"}]})", 1, 300);
  // The 300 ms delay keeps the first refresh under way while the other reads arrive, so they find
  // the key taken and start none of their own.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answer_of("fetch_plans").text, old_answer);
  const auto event = events.wait_for("cache_updated");
  ASSERT_TRUE(event);
  ASSERT_TRUE(Runtime::instance().wait_idle());
  EXPECT_EQ(requests("/user/plan/fetch"), 1u);
  EXPECT_EQ(events.count("cache_updated"), 1u);
  EXPECT_EQ(event->payload,
            R"({"data":[{"capacity_limit":null,"content":null,"created_at":0,"device_limit":null,"group_id":0,)"
            R"("half_year_price":null,"id":9,"month_price":990,"name":"新套餐","onetime_price":null,)"
            R"("quarter_price":null,"renew":false,"reset_price":null,"reset_traffic_method":null,"show":true,)"
            R"("sort":null,"speed_limit":null,"three_year_price":null,"transfer_enable":0,"two_year_price":null,)"
            R"("updated_at":0,"year_price":null}],"key":"plans"})");
  const auto fresh = answer_of("fetch_plans");
  EXPECT_EQ(json::parse(fresh.text)[0]["name"], "新套餐");
  EXPECT_EQ(requests("/user/plan/fetch"), 1u);

  // With the panel failing, every read still answers the stale copy and starts a refresh that
  // fails and frees the key for the next one.
  clock.advance(std::chrono::seconds(61));
  script("/user/plan/fetch", 500, R"({"message":"遇到了些问题"})", 2);
  // Waiting inside the loop lets the first failed refresh finish and release the key before the
  // second read. Both scripted 500s are then used: one earlier request plus two makes the three
  // counted below.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(answer_of("fetch_plans").text, fresh.text);
    ASSERT_TRUE(Runtime::instance().wait_idle());
  }
  EXPECT_EQ(requests("/user/plan/fetch"), 3u);
  // Still the one event from the successful refresh: a failed one is not announced.
  EXPECT_EQ(events.count("cache_updated"), 1u);
  EXPECT_TRUE(has_credentials());
}

TEST_F(PanelListsTest, ARefusedSessionEndsItForPlansAndForOrders) {
  sign_in();
  // Puts another list in the cache, so the size of 0 below shows that a refused session clears the
  // whole cache and not just the key being fetched.
  ASSERT_TRUE(answer_of("get_payment_methods").ok);
  script("/user/plan/fetch", 401, R"({"message":"Unauthenticated."})");
  const auto plans = answer_of("fetch_plans");
  // Plans hand out the E4005 record directly, while the order list further down carries it inside
  // an E3003.
  EXPECT_EQ(rejection(plans)["code"], "E4005");
  EXPECT_EQ(response_cache().size(), 0u);
  ASSERT_EQ(events.count("session_expired"), 1u);
  EXPECT_EQ(events.named("session_expired")[0].payload, R"({"reason":"token_expired"})");

  events.clear();
  sign_in();
  ASSERT_TRUE(answer_of("get_payment_methods").ok);
  // The order list judges its other answers itself, but not a refused session.
  script("/user/order/fetch", 403, R"({"message":"未登录或登陆已过期"})");
  // Status 403 alone doesn't end a session: the next test sends one with another message and gets
  // an ordinary refusal. Here the text marks the session as refused.
  const auto orders = answer_of("fetch_orders");
  EXPECT_EQ(unwrapped(rejected_text(orders))["code"], "E4005");
  EXPECT_EQ(response_cache().size(), 0u);
  EXPECT_EQ(events.count("session_expired"), 1u);
  // The saved sign-in stays until the user signs out or in again.
  EXPECT_TRUE(has_credentials());
}

TEST_F(PanelListsTest, UnusableAnswersOfEachList) {
  sign_in();
  struct Case {
    const char* what;
    int status;
    std::string body;
    // Code and message of the plans error, and of the records inside the E3003 of the others.
    std::string plans;
    // Kept apart from the others because the order list reports a 403 or 500 itself: E4003 with
    // the panel's message, where plans and payment methods give E4004 for the 403 and put a server
    // error prefix before the message for the 500.
    std::string orders;
    std::string methods;
  };
  // One body serves all three readers. Its first element has the members each of them requires, so
  // the complaint comes from the second, which has an id and nothing else. A single bad element
  // fails the whole list.
  const std::string bad_element =
      R"({"data":[{"id":1,"name":"a","payment":"p","plan_id":1,"type":1,"period":"m","trade_no":"t","total_amount":1},{"id":2}]})";
  // A missing data member is a refusal, E4003, with the message or the list's fallback text. Data
  // that is there but can't be read is E5001, which is why {"data":null} and {} end differently.
  const Case cases[] = {
      {"message, no data", 200, R"({"message":"维护中"})", "E4003 HTTP request failed: 维护中", "E4003 HTTP request failed: 维护中", "E4003 HTTP request failed: 维护中"},
      {"data null", 200, R"({"data":null})", "E5001 解析套餐列表失败: invalid type: null, expected a sequence",
       "E5001 解析订单列表失败: invalid type: null, expected a sequence",
       "E5001 解析支付方式失败: invalid type: null, expected a sequence"},
      {"an array", 200, "[]", "E4003 HTTP request failed: 获取套餐列表失败", "E4003 HTTP request failed: 获取订单列表失败", "E4003 HTTP request failed: 获取支付方式失败"},
      {"an empty object", 200, "{}", "E4003 HTTP request failed: 获取套餐列表失败", "E4003 HTTP request failed: 获取订单列表失败", "E4003 HTTP request failed: 获取支付方式失败"},
      {"one bad element", 200, bad_element, "E5001 解析套餐列表失败: missing field `name`",
       "E5001 解析订单列表失败: missing field `plan_id`", "E5001 解析支付方式失败: missing field `name`"},
      {"forbidden", 403, R"({"message":"该账户已被停止使用"})", "E4004 该账户已被停止使用", "E4003 HTTP request failed: 该账户已被停止使用",
       "E4004 该账户已被停止使用"},
      {"server error", 500, R"({"message":"遇到了些问题"})", "E4003 HTTP request failed: 服务器错误: 遇到了些问题",
       "E4003 HTTP request failed: 遇到了些问题", "E4003 HTTP request failed: 服务器错误: 遇到了些问题"},
  };
  auto summary = [](const json& error) {
    return error["code"].get<std::string>() + " " + error["message"].get<std::string>();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script("/user/plan/fetch", c.status, c.body);
    auto plans = api_fetch_plans();
    ASSERT_FALSE(plans);
    // The plans error is parsed once, the other two go through unwrapped first, following the two
    // forms in which these functions report.
    EXPECT_EQ(summary(json::parse(plans.error())), c.plans);

    script("/user/order/fetch", c.status, c.body);
    auto orders = api_fetch_orders();
    ASSERT_FALSE(orders);
    EXPECT_EQ(summary(unwrapped(orders.error())), c.orders);

    script("/user/order/getPaymentMethod", c.status, c.body);
    auto methods = api_fetch_payment_methods();
    ASSERT_FALSE(methods);
    EXPECT_EQ(summary(unwrapped(methods.error())), c.methods);
  }
  EXPECT_TRUE(has_credentials());
  EXPECT_EQ(events.count("session_expired"), 0u);
}

TEST_F(PanelListsTest, HostileAnswersAreRefusedOrSkippedWithoutHarm) {
  sign_in();
  // Gives balanced brackets: nested(2) is [[]].
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // An unknown member nested 100 deep is skipped; 300 deep the answer is refused before reading.
  script("/user/plan/fetch", 200, R"({"data":[{"id":1,"name":"a","extra":)" + nested(100) + "}]}");
  auto plans = api_fetch_plans();
  ASSERT_TRUE(plans) << plans.error();
  EXPECT_EQ(plans->size(), 1u);
  script("/user/plan/fetch", 200, R"({"data":[{"id":1,"name":"a","extra":)" + nested(300) + "}]}");
  plans = api_fetch_plans();
  ASSERT_FALSE(plans);
  // The two depths fix the limit loosely: 100 must pass and 300 must fail, with nothing said about
  // the values between.
  EXPECT_EQ(json::parse(plans.error())["code"], "E5001");

  // A long list with long texts reads whole, in the panel's order.
  json rows = json::array();
  // Each row mixes a number, a number written as a string, a decimal string and an unknown member.
  // The notes alone come to a million characters, which makes the body large.
  for (int i = 0; i < 5000; ++i) rows.push_back({{"u", i}, {"d", std::to_string(i)}, {"server_rate", "1.25"}, {"note", std::string(200, 'x')}});
  script("/user/stat/getTrafficLog", 200, json{{"data", rows}}.dump());
  auto log = api_fetch_traffic_log();
  ASSERT_TRUE(log) << log.error();
  ASSERT_EQ(log->size(), 5000u);
  // The last row carries index 4999, so this shows both that nothing was cut off and that the
  // order was kept. The string "4999" and the rate "1.25" must arrive as numbers.
  EXPECT_EQ(log->back().u, 4999);
  EXPECT_EQ(log->back().d, 4999);
  EXPECT_EQ(log->back().server_rate, 1.25);
}

TEST_F(PanelListsTest, TheTrafficLogAnswersAnEmptyListForWhatThePanelSends) {
  sign_in();
  test::LogCapture logs;
  struct Case {
    const char* what;
    int status;
    std::string body;
    // All these cases return the same empty list, so the log line is what tells them apart.
    std::string line;
  };
  // In the bad row, log_at is taken as a second name for record_at, so having both counts as a
  // duplicate. The good first row is dropped with it. A 404 also gives an empty list, unlike the
  // 500 tested after the loop.
  const Case cases[] = {
      {"message, no data", 200, R"({"message":"维护中"})", "[TrafficLog API] No 'data' field in response"},
      {"an array", 200, "[]", "[TrafficLog API] No 'data' field in response"},
      {"data null", 200, R"({"data":null})", "[TrafficLog API] Parse error: invalid type: null, expected a sequence. Raw data: null"},
      {"one bad row", 200, R"({"data":[{"u":1},{"record_at":1,"log_at":2}]})",
       R"([TrafficLog API] Parse error: duplicate field `record_at`. Raw data: [{"u":1},{"record_at":1,"log_at":2}])"},
      {"not found", 404, R"({"message":"Not Found"})", "[TrafficLog API] Request failed with status: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed because the first two cases expect the same line; without it the second could pass on
    // the first one's log.
    logs.clear();
    script("/user/stat/getTrafficLog", c.status, c.body);
    auto rows = api_fetch_traffic_log();
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_TRUE(rows->empty());
    EXPECT_FALSE(logs.with_message(c.line).empty()) << c.line;
  }
  // A failed request is an error, wrapped; a refused session ends it.
  script("/user/stat/getTrafficLog", 500, R"({"message":"遇到了些问题"})");
  auto failed = api_fetch_traffic_log();
  ASSERT_FALSE(failed);
  EXPECT_EQ(unwrapped(failed.error())["code"], "E4003");
  script("/user/stat/getTrafficLog", 401, R"({"message":"Unauthenticated."})");
  auto refused = api_fetch_traffic_log();
  ASSERT_FALSE(refused);
  EXPECT_EQ(unwrapped(refused.error())["code"], "E4005");
  EXPECT_EQ(events.count("session_expired"), 1u);
  // auth_data is the field that holds the session's credential, as used in place_order. Not even
  // its name may turn up in the log of the failed requests.
  EXPECT_FALSE(logs.contains("auth_data"));

  // An empty month is stored and answered from the cache.
  sign_in();
  panel->clear_journal();
  script("/user/stat/getTrafficLog", 200, R"({"data":[]})");
  // One answer is scripted and the command is called twice: the second reply must come from the
  // cache, so an empty list counts as a stored copy and not as a miss.
  EXPECT_EQ(answer_of("get_traffic_log").text, "[]");
  EXPECT_EQ(answer_of("get_traffic_log").text, "[]");
  EXPECT_EQ(requests("/user/stat/getTrafficLog"), 1u);
  EXPECT_FALSE(logs.with_message("[TrafficLog] Using fresh cached data").empty());
}

TEST_F(PanelListsTest, WithoutASessionNothingIsAskedButACachedCopyIsAnswered) {
  // Called before any sign_in. The message is the plain text rather than a nested record, so these
  // errors are parsed once for all four lists.
  const std::optional<std::string> failures[] = {failure_of(api_fetch_plans()), failure_of(api_fetch_orders()),
                                                 failure_of(api_fetch_payment_methods()),
                                                 failure_of(api_fetch_traffic_log())};
  for (const auto& failure : failures) {
    ASSERT_TRUE(failure);
    const auto error = json::parse(*failure);
    EXPECT_EQ(error["code"], "E3003");
    EXPECT_EQ(error["message"], "未登录");
  }
  // Built with the serializer for panel lists, so the cached text is one the reader accepts and
  // can be compared whole with the answer.
  const std::string cached = serialize_panel_list(std::vector<Plan>{Plan{.id = 1, .name = "缓存"}});
  response_cache().set_text(CacheKey::plans(), cached);
  EXPECT_EQ(answer_of("fetch_plans").text, cached);
  clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(answer_of("fetch_plans").text, cached);
  // A refresh started by the stale read would be finished by now, so the empty journal shows that
  // none was sent without a session.
  ASSERT_TRUE(Runtime::instance().wait_idle());
  EXPECT_TRUE(panel->journal().empty());
  EXPECT_EQ(events.count("cache_updated"), 0u);
}

TEST_F(PanelListsTest, AnUnreadableCachedCopyIsAMissAndStaysUntilAFetchSucceeds) {
  sign_in();
  // Valid JSON but no list, so the order reader rejects it. It is stored after sign_in, which
  // would otherwise have removed it.
  response_cache().set_text(CacheKey::orders(), R"({"not":"a list"})");
  script("/user/order/fetch", 500, R"({"message":"遇到了些问题"})");
  EXPECT_EQ(unwrapped(rejected_text(answer_of("fetch_orders")))["code"], "E4003");
  // Read back through any_text, which accepts any string; the order reader would refuse this text.
  // The failed fetch has neither replaced nor deleted it.
  EXPECT_EQ(response_cache().get<std::string>(CacheKey::orders(), test::any_text), R"({"not":"a list"})");
  const auto answer = answer_of("fetch_orders");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(response_cache().get<std::string>(CacheKey::orders(), test::any_text), answer.text);
}

TEST_F(PanelListsTest, ASignOutDuringADelayedRefreshLeavesTheCacheEmpty) {
  sign_in();
  ASSERT_TRUE(answer_of("fetch_plans").ok);
  clock.advance(std::chrono::seconds(61));
  panel->clear_journal();
  script("/user/plan/fetch", 200, R"({"data":[{"id":9,"name":"旧账户的套餐"}]})", 1, 300);
  ASSERT_TRUE(answer_of("fetch_plans").ok);
  // Signs out only once the refresh has reached the panel, while its answer is held back for 300
  // ms. An earlier sign-out would not test a late answer.
  wait_until_requested("/user/plan/fetch");
  ASSERT_TRUE(logout());
  // Lets the delayed answer arrive and be dealt with before the checks; otherwise the cache could
  // look empty just because nothing had come back yet.
  ASSERT_TRUE(Runtime::instance().wait_idle());
  EXPECT_EQ(response_cache().size(), 0u);
  EXPECT_EQ(events.count("cache_updated"), 0u);

  // The same for a list fetched on a miss: its answer reaches the caller, not the next session.
  sign_in();
  panel->clear_journal();
  script("/user/order/fetch", 200, R"({"data":[]})", 1, 300);
  // With nothing cached, the command waits for the panel, so it needs its own thread while this
  // one signs out.
  std::thread reader([this] { EXPECT_TRUE(answer_of("fetch_orders").ok); });
  wait_until_requested("/user/order/fetch");
  ASSERT_TRUE(logout());
  // After the join the late answer has been handed over, so an entry written for the ended session
  // would show in the size below.
  reader.join();
  EXPECT_EQ(response_cache().size(), 0u);
}

}  // namespace
}  // namespace pelio
