// The stand-in panel answers as the real one does: the client's tests rely on these shapes.

#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "country/nodes_by_country.h"
#include "kit/http_client.h"
#include "panel_double.h"
#include "panel_state.h"
#include "subscription.h"
#include "utils/base64.h"

namespace pelio::panel_double {
namespace {

using nlohmann::json;
using test::http_request;

// Each test talks over HTTP to a panel started for it alone: GoogleTest builds a new fixture per
// test, so SetUp starts the panel and the member drops it afterwards. The helpers prepend /api/v1;
// routes outside it, such as /__panel, /oss and /pay, go through http_request directly. Derived
// fixtures change only the options the panel starts with.
class PanelDoubleTest : public ::testing::Test {
 protected:
  // Calling options() here rather than in a constructor lets a derived fixture's override take
  // effect. A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test dereferences
  // a null panel.
  void SetUp() override {
    auto started = PanelDouble::start(options());
    ASSERT_TRUE(started) << started.error();
    panel = std::move(*started);
  }
  virtual Options options() { return {}; }
  // base is an index into the panel's API bases, each listening on its own port; the helpers below
  // use base 0.
  int port(int base = 0) const { return panel->api_port(base); }
  // An empty auth sends no authorization header at all, which is not the same as sending an empty
  // one. get() follows the same rule.
  test::HttpReply post_json(const std::string& path, const json& body, const std::string& auth = {}) {
    std::map<std::string, std::string> headers{{"content-type", "application/json; charset=utf-8"}};
    if (!auth.empty()) headers["authorization"] = auth;
    return http_request(port(), "POST", "/api/v1" + path, body.dump(), headers);
  }
  test::HttpReply get(const std::string& path, const std::string& auth = {}) {
    std::map<std::string, std::string> headers;
    if (!auth.empty()) headers["authorization"] = auth;
    return http_request(port(), "GET", "/api/v1" + path, {}, headers);
  }
  // The returned auth_data goes into the authorization header exactly as it is, with no scheme in
  // front. EXPECT is used because ASSERT macros cannot return from a function with a result; if
  // the token is missing, get<std::string>() throws and the test fails there.
  std::string login() {
    const auto demo = panel->demo_account();
    const auto reply = post_json("/passport/auth/login", {{"email", demo.email}, {"password", demo.password}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body)["data"]["auth_data"].get<std::string>();
  }
  std::unique_ptr<PanelDouble> panel;
};

TEST_F(PanelDoubleTest, StorageLinksPublishTheRemoteConfigurationListingEveryLoopbackBase) {
  const auto links = panel->oss_links();
  ASSERT_EQ(links.size(), 3u);
  // http_request takes a port and a path, so the link is cut from "/oss/" onwards to drop its
  // scheme and host.
  const auto reply = http_request(panel->oss_port(), "GET", links[2].substr(links[2].find("/oss/")));
  ASSERT_EQ(reply.status, 200);
  // The published text may end in newlines, which are stripped before decoding so that only the
  // base64 characters reach base64_decode.
  std::string text = reply.body;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto decoded = base64_decode(text);
  ASSERT_TRUE(decoded) << decoded.error();
  const auto config = json::parse(*decoded);
  // Compares the whole array, so a base that is missing, added or out of order fails.
  EXPECT_EQ(config["domain"], json(panel->api_bases()));
  EXPECT_EQ(config["api_path"], "api/v1");
  for (const auto& base : config["domain"]) EXPECT_TRUE(base.get<std::string>().starts_with("http://127.0.0.1:"));
}

TEST_F(PanelDoubleTest, SignInRefusalsHaveTheRealPanelsShapes) {
  struct Case {
    json body;
    int status;
    std::string message;
    std::string first_error;
  };
  // Malformed input gives 422 with a list of errors, while well-formed but refused credentials
  // give 500 with a message alone. Each 422 row breaks one rule only, so its first error is
  // unambiguous. An address of blanks counts as empty rather than as badly formed, and the eight
  // characters of "12345678" pass the length check, which is how the last two rows get as far as
  // the account itself.
  const std::vector<Case> cases{
      {{{"email", "not-an-address"}, {"password", "12345678"}}, 422, "The given data was invalid.", "邮箱格式不正确"},
      {{{"email", "demo@pelio.test"}, {"password", "short"}}, 422, "The given data was invalid.", "密码必须大于 8 个字符"},
      {{{"email", "   "}, {"password", "12345678"}}, 422, "The given data was invalid.", "邮箱不能为空"},
      {{{"email", "nobody@pelio.test"}, {"password", "12345678"}}, 500, "邮箱或密码错误", ""},
      {{{"email", "banned@pelio.test"}, {"password", "pelio-demo-2026"}}, 500, "该账户已被停止使用", ""},
  };
  for (const auto& c : cases) {
    const auto reply = post_json("/passport/auth/login", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    const auto body = json::parse(reply.body);
    EXPECT_EQ(body["message"], c.message);
    if (!c.first_error.empty()) {
      // errors maps a field name to an array of texts; begin() is the one field that failed and
      // at(0) its first text.
      EXPECT_EQ(body["errors"].begin()->at(0), c.first_error);
    }
  }
}

TEST_F(PanelDoubleTest, SessionsAreCheckedAsTheRealPanelDoes) {
  const std::string auth = login();
  EXPECT_EQ(get("/user/info", auth).status, 200);
  // No "Bearer" prefix, no header at all, or an ended session: 403 with the panel's text.
  for (const std::string& bad : {"Bearer " + auth, std::string{}, auth + "x"}) {
    // The empty string in the list becomes a request without the header, because get() leaves it
    // out.
    const auto reply = get("/user/info", bad);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(json::parse(reply.body)["message"], "未登录或登陆已过期");
  }
  panel->end_sessions("demo@pelio.test");
  EXPECT_EQ(get("/user/info", auth).status, 403);

  // The same through the test route a running stand-in offers; unknown or malformed requests
  // end nothing.
  const std::string again = login();
  // A well-formed request for an unknown address is 404; an address that is not a string, text
  // that is not JSON, and JSON that is not an object are each 400.
  for (const auto& [body, status] : std::vector<std::pair<std::string, int>>{
           {R"({"email":"nobody@pelio.test"})", 404}, {R"({"email":7})", 400}, {"not json", 400}, {"[]", 400}}) {
    EXPECT_EQ(http_request(port(), "POST", "/__panel/end_sessions", body).status, status) << body;
  }
  // Has to run before the valid request below: it shows that the four refused ones left this
  // session alive.
  EXPECT_EQ(get("/user/info", again).status, 200);
  EXPECT_EQ(http_request(port(), "POST", "/__panel/end_sessions", R"({"email":"demo@pelio.test"})").status, 200);
  EXPECT_EQ(get("/user/info", again).status, 403);
}

TEST_F(PanelDoubleTest, ScriptedAnswersCarryRawBytesDelaysAndCounts) {
  // The body starts with two bytes that are not valid UTF-8, so it arrives unchanged only if
  // nothing on the way treats it as text. With times = 1 the script covers a single request.
  panel->script({.method = "GET", .path = "/api/v1/user/info", .status = 502, .body = "\xff\xfe<html>",
                 .content_type = "text/html", .times = 1});
  // Sent without a session, yet it gets the scripted 502 and not a 403: a script is consulted
  // before the panel's own session check.
  auto reply = get("/user/info");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "\xff\xfe<html>");
  // Used up: the panel's own answer again.
  EXPECT_EQ(get("/user/info").status, 403);

  // The same scripting over HTTP. Raw bytes cannot travel in a JSON string, so the body is given
  // as base64; the innermost braces form one object inside the "answers" array.
  json script = {{"answers", {{{"path", "/api/v1/user/plan/fetch"}, {"status", 204}, {"body_base64", ""}}}}};
  reply = http_request(port(), "POST", "/__panel/script", script.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(get("/user/plan/fetch").status, 204);

  const auto journal = panel->journal_for("/api/v1/user/info");
  // Two entries, the scripted 502 and the panel's own 403: requests answered by a script are
  // journalled as well.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].method, "GET");
  EXPECT_FALSE(journal[0].headers.contains("authorization"));
}

TEST_F(PanelDoubleTest, UnknownRoutesAnswerHtmlUnlessJsonIsAccepted) {
  auto reply = get("/user/nothing-here");
  EXPECT_EQ(reply.status, 404);
  EXPECT_NE(reply.body.find("<html"), std::string::npos);
  reply = http_request(port(), "GET", "/api/v1/user/nothing-here", {}, {{"accept", "application/json"}});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(json::parse(reply.body), json({{"message", ""}}));
  // The path exists but only for POST, so the wrong method gives 405 instead of the 404 of an
  // unknown route.
  EXPECT_EQ(get("/passport/auth/login").status, 405);
}

TEST_F(PanelDoubleTest, SubscriptionIsYamlForMetaAgentsAndBase64Otherwise) {
  const std::string auth = login();
  const auto sub = json::parse(get("/user/getSubscribe", auth).body)["data"];
  const std::string url = sub["subscribe_url"];
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port());
  // Must stop the test on failure, since the prefix length is used below to cut the URL down to
  // its path and query.
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const std::string path = url.substr(prefix.size());

  // No authorization header is sent here: the subscription URL alone has to identify the account.
  auto yaml = http_request(port(), "GET", path, {}, {{"user-agent", "Pelio/1.2 clash.meta"}});
  EXPECT_EQ(yaml.status, 200);
  EXPECT_TRUE(yaml.body.starts_with("mixed-port: 7890\n"));
  EXPECT_NE(yaml.body.find("server: 127.0.0.1\n"), std::string::npos);
  EXPECT_NE(yaml.body.find("香港 01"), std::string::npos);
  EXPECT_TRUE(yaml.header("subscription-userinfo").starts_with("upload="));

  // "mihomo" without "meta" in the agent gets the base64 list of links, and that form carries no
  // subscription-userinfo header.
  auto links = http_request(port(), "GET", path, {}, {{"user-agent", "mihomo/1.19.2"}});
  EXPECT_EQ(links.status, 200);
  EXPECT_TRUE(links.header("subscription-userinfo").empty());
  const auto decoded = base64_decode(links.body);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(decoded->starts_with("ss://"));
  EXPECT_EQ(decoded->find("@127.0.0.1:") != std::string::npos, true);

  EXPECT_EQ(json::parse(http_request(port(), "GET", "/api/v1/client/subscribe?token=nope").body)["message"], "token is error");
}

TEST_F(PanelDoubleTest, RegistrationTakesTheCodeFromTheTestRouteAndOrdersArePaidOnTheirPage) {
  const std::string email = "new-user@pelio.test";
  // The first request sends a code; repeating it at once is refused with a text asking to wait.
  ASSERT_EQ(post_json("/passport/comm/sendEmailVerify", {{"email", email}}).status, 200);
  EXPECT_EQ(json::parse(post_json("/passport/comm/sendEmailVerify", {{"email", email}}).body)["message"],
            "验证码已发送，请过一会儿再请求");
  // %40 is the encoded "@" of the address, needed inside a query string.
  const auto code_reply = http_request(port(), "GET", "/__panel/email_code?email=new-user%40pelio.test");
  ASSERT_EQ(code_reply.status, 200) << code_reply.body;
  const std::string code = json::parse(code_reply.body)["code"];
  EXPECT_EQ(code, panel->last_email_code(email).value_or(""));
  // A wrong code is refused without using up the right one, which the registration below still
  // relies on.
  EXPECT_EQ(json::parse(post_json("/passport/auth/register", {{"email", email}, {"password", "abcdefgh"}, {"email_code", "000000x"}}).body)["message"],
            "邮箱验证码有误");
  const auto registered =
      post_json("/passport/auth/register", {{"email", email}, {"password", "abcdefgh"}, {"email_code", code}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  const std::string auth = json::parse(registered.body)["data"]["auth_data"];

  const auto saved = post_json("/user/order/save", {{"plan_id", 2}, {"period", "month_price"}}, auth);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string trade_no = json::parse(saved.body)["data"];
  // Checkout answers with type and data at the top level; here data is the address of a payment
  // page.
  const auto checkout = post_json("/user/order/checkout", {{"trade_no", trade_no}, {"method", 1}}, auth);
  const auto answer = json::parse(checkout.body);
  EXPECT_EQ(answer["type"], 1);
  const std::string page = answer["data"];
  const std::string page_path = page.substr(page.find("/pay/"));
  // Checkout alone leaves the order at status 0. Posting to the payment page moves it to 3, and
  // the account then holds plan 2, the one ordered.
  EXPECT_EQ(panel->order_status(trade_no), 0);
  EXPECT_EQ(http_request(port(), "POST", page_path).status, 200);
  EXPECT_EQ(panel->order_status(trade_no), 3);
  EXPECT_EQ(json::parse(get("/user/info", auth).body)["data"]["plan_id"], 2);
}

class SlowBasesTest : public PanelDoubleTest {
  // The delays are matched to bases by position: 400 ms for base 0, none for base 1, 200 ms for
  // base 2.
  Options options() override { return {.api_bases = 3, .guest_config_delay_ms = {400, 0, 200}}; }
};

TEST_F(SlowBasesTest, EachBaseAnswersTheGuestConfigurationAfterItsOwnDelay) {
  ASSERT_EQ(panel->api_bases().size(), 3u);
  for (int base = 0; base < 3; ++base) {
    const auto started = std::chrono::steady_clock::now();
    const auto reply = http_request(port(base), "GET", "/api/v1/guest/comm/config");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body)["data"]["email_whitelist_suffix"], 0);
    // Only a lower bound is checked, because it holds however busy the machine is, whereas an
    // upper bound would depend on its load.
    if (base == 0) {
      EXPECT_GE(elapsed, std::chrono::milliseconds(400));
    }
  }
}

class StockPanelTest : public PanelDoubleTest {
  Options options() override { return {.fork = false}; }
};

// Even with a valid session the route is answered like any unknown one, with 404 and an HTML page.
// The same request succeeds on the default panel in the next test.
TEST_F(StockPanelTest, GiftCardsAreAFeatureOfTheForkOnly) {
  const std::string auth = login();
  const auto reply = post_json("/user/redeemgiftcard", {{"giftcard", "GIFT-BALANCE"}}, auth);
  EXPECT_EQ(reply.status, 404);
  EXPECT_NE(reply.body.find("<html"), std::string::npos);
}

TEST_F(PanelDoubleTest, GiftCardAnswerHasTypeAndValueBesideData) {
  const std::string auth = login();
  const auto reply = post_json("/user/redeemgiftcard", {{"giftcard", "GIFT-BALANCE"}}, auth);
  // Comparing the whole body pins type and value beside data, not inside it, and allows no further
  // field. The second attempt with the same card and account is then refused.
  EXPECT_EQ(json::parse(reply.body), json({{"data", true}, {"type", 1}, {"value", 1000}}));
  EXPECT_EQ(json::parse(post_json("/user/redeemgiftcard", {{"giftcard", "GIFT-BALANCE"}}, auth).body)["message"],
            "The gift card has already been used by this user");
}

}  // namespace
}  // namespace pelio::panel_double

// The provider-sized subscription the benchmarks ask for: every node named once, every protocol,
// each node in its region's selector, and the whole file one the client groups by country.

namespace pelio::panel_double {
namespace {

TEST(GeneratedSubscription, NamesEveryNodeOnceWithEveryProtocolAndItsRegion) {
  // 5000 nodes share three ports, so the sets collected below show which values occur, while the
  // name set also exposes duplicates.
  const auto nodes = generated_nodes(5000, {4001, 4002, 4003});
  ASSERT_EQ(nodes.size(), 5000u);
  std::set<std::string> names;
  std::set<std::string> types;
  std::set<std::uint16_t> ports;
  for (const auto& node : nodes) {
    names.insert(node.name);
    types.insert(node.type);
    ports.insert(node.port);
    EXPECT_FALSE(node.region.empty());
    EXPECT_TRUE(node.name.starts_with(node.region + " ")) << node.name;
  }
  // A set drops repeats, so equal sizes mean that no two of the 5000 nodes share a name.
  EXPECT_EQ(names.size(), nodes.size());
  EXPECT_EQ(types, (std::set<std::string>{"ss", "vmess", "trojan", "vless", "hysteria2", "tuic", "ssr", "socks5", "http"}));
  EXPECT_EQ(ports, (std::set<std::uint16_t>{4001, 4002, 4003}));

  const std::string yaml = subscription_yaml(nodes, "secret", "Pelio Demo", "127.0.0.1");
  EXPECT_NE(yaml.find("  - name: \"地区选择\"\n    type: select\n"), std::string::npos);
  // The client groups it by country: every node lands in a country.
  const auto grouped = group_nodes_by_country(yaml);
  ASSERT_TRUE(grouped.has_value());
  // Generator and client parser have to agree: a node whose name the grouping did not recognise
  // would leave the total below 5000.
  EXPECT_EQ(grouped->total_count, nodes.size());
  EXPECT_GE(grouped->countries.size(), 15u);
}

}  // namespace
}  // namespace pelio::panel_double
