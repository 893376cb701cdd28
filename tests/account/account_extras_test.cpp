// The account page's extras against the stand-in panel: notices, invitations, coupons, gift cards
// and dropping cached answers by name.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/panel_command_test.h"
#include "api/account.h"
#include "api/coupons.h"
#include "api/invitations.h"
#include "api/notices.h"
#include "api/response_cache.h"
#include "api/user_info.h"
#include "api/v2board.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

using AccountExtrasTest = test::PanelCommandTest;

// ---- Notices ----

TEST_F(AccountExtrasTest, NoticesComeFromThePanelOnceAndFromTheCacheFor300Seconds) {
  sign_in();
  const auto list = call("get_notices");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 5u);  // the panel's first page
  EXPECT_EQ(keys_of(list[0]), (std::vector<std::string>{"id", "title", "content", "tags", "img_url", "show",
                                                         "created_at", "updated_at"}));
  EXPECT_EQ(list[0]["id"], 7);
  EXPECT_EQ(list[0]["title"], "节点维护通知");
  EXPECT_EQ(list[0]["tags"], json::array({"维护"}));
  EXPECT_EQ(list[0]["show"], true);  // the panel's 1
  EXPECT_EQ(list[2]["img_url"], "http://127.0.0.1:9/banner.png");
  EXPECT_TRUE(list[3]["tags"].is_null());
  const auto sent = panel->journal_for("/api/v1/user/notice/fetch");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/api/v1/user/notice/fetch");
  EXPECT_FALSE(sent[0].headers.at("authorization").empty());
  EXPECT_FALSE(sent[0].headers.contains("content-type"));

  // Exactly 300 seconds is still inside the lifetime; the single extra millisecond below ends it,
  // so the two steps pin the boundary.
  clock.advance(std::chrono::seconds(300));
  EXPECT_EQ(call("get_notices"), list);
  EXPECT_EQ(requests("/user/notice/fetch"), 1u);
  // Past its lifetime the list is fetched again in the foreground; no background refresh.
  clock.advance(std::chrono::milliseconds(1));
  script("/user/notice/fetch", 200, R"({"data":[{"id":1,"title":"t","content":"c"}],"total":1})");
  const auto again = call("get_notices");
  ASSERT_EQ(again.size(), 1u);
  // The scripted notice has no "show"; that reads as false and does not make the list unreadable.
  EXPECT_EQ(again[0]["show"], false);
  EXPECT_EQ(requests("/user/notice/fetch"), 2u);
  EXPECT_EQ(events.count("cache_updated"), 0u);
}

// Each case varies a small notice and looks at one field of what the client writes for it. The
// flag is true for "YeS" and 2 but false for 1.5; an id may be digits in text, but "12a", 1.0 and
// a number too long for 64 bits become 0; tags keep their strings, and an empty list or a plain
// string becomes null.
TEST_F(AccountExtrasTest, NoticeFieldsAreReadLeniently) {
  struct Case {
    std::string notice;
    std::string key;
    json expected;
  };
  const std::vector<Case> cases{
      {R"({"id":1,"title":"t","content":"c","show":"YeS"})", "show", true},
      {R"({"id":1,"title":"t","content":"c","show":"no"})", "show", false},
      {R"({"id":1,"title":"t","content":"c","show":2})", "show", true},
      {R"({"id":1,"title":"t","content":"c","show":0})", "show", false},
      {R"({"id":1,"title":"t","content":"c","show":1.5})", "show", false},
      {R"({"id":1,"title":"t","content":"c","tags":["a",3,"b"]})", "tags", json::array({"a", "b"})},
      {R"({"id":1,"title":"t","content":"c","tags":[]})", "tags", nullptr},
      {R"({"id":1,"title":"t","content":"c","tags":"a,b"})", "tags", nullptr},
      {R"({"id":"-12","title":"t","content":"c"})", "id", -12},
      {R"({"id":"12a","title":"t","content":"c"})", "id", 0},
      {R"({"id":1.0,"title":"t","content":"c"})", "id", 0},
      {R"({"id":"1234567890123456789012345","title":"t","content":"c"})", "id", 0},
      {R"({"id":1,"title":"t","content":"c","created_at":"1700000000"})", "created_at", 1700000000},
      {R"({"id":1,"title":"t","content":"c","img_url":null})", "img_url", nullptr},
      {R"([5,"t","c",["x"],"http://127.0.0.1/i.png",1,10,11])", "img_url", "http://127.0.0.1/i.png"},
  };
  for (const auto& c : cases) {
    const auto parsed = Json::parse(c.notice);
    auto notice = read_notice(JsonNode(parsed));
    ASSERT_TRUE(notice) << c.notice << ": " << notice.error();
    // Dumping and parsing again brings the client's output into the same JSON type as the expected
    // value.
    EXPECT_EQ(json::parse(notice_json(*notice).dump())[c.key], c.expected) << c.notice;
  }
  // These fail outright instead of falling back. An id of the wrong form became 0 above, but a
  // missing one is refused, as is a title or image address that is a number. The list form needs
  // its eight values in order; the one here has seven.
  for (const std::string unreadable : {R"({"id":1,"content":"c"})", R"({"title":"t","content":"c"})",
                                       R"({"id":1,"title":"t","content":"c","img_url":5})",
                                       R"({"id":1,"title":7,"content":"c"})", R"([5,"t","c",null,null,1,10])", "null"}) {
    const auto parsed = Json::parse(unreadable);
    EXPECT_FALSE(read_notice(JsonNode(parsed))) << unreadable;
  }
}

// One unreadable notice costs the whole list: the first answer holds a good notice beside one
// without a title, and the result is still empty.
TEST_F(AccountExtrasTest, AnUnreadableNoticeListIsAnEmptyListAndIsCached) {
  sign_in();
  const std::vector<std::pair<int, std::string>> answers{
      {200, R"({"data":[{"id":1,"title":"t","content":"c"},{"id":2,"content":"no title"}],"total":2})"},
      {200, R"({"data":null})"},
      {200, R"({"data":{"id":1,"title":"t","content":"c"}})"},
      {200, R"({"data":[]})"},
      {200, R"({"message":"nothing"})"},
      {200, R"([1,2])"},
      {404, R"({"message":"Notice not found"})"},
  };
  for (const auto& [status, body] : answers) {
    // Without both resets a round would be answered by the empty list the previous round cached,
    // and the request count below would add up over the rounds.
    response_cache().clear_all();
    panel->clear_journal();
    script("/user/notice/fetch", status, body);
    const auto list = call("get_notices");
    EXPECT_EQ(list, OrderedJson::array()) << body;
    // The empty list stays for its lifetime: the panel is not asked again.
    EXPECT_EQ(call("get_notices"), OrderedJson::array()) << body;
    EXPECT_EQ(requests("/user/notice/fetch"), 1u) << body;
  }
  // None of these answers, the 404 included, counts as a refused session.
  EXPECT_TRUE(has_credentials());
}

// The two failures have different codes: without a sign-in the call ends with E3003 before any
// request, while a 401 from the panel gives E4005, empties the cache and raises session_expired.
TEST_F(AccountExtrasTest, NoticesNeedASessionAndARefusedOneEndsIt) {
  auto refused = call_error("get_notices");
  EXPECT_EQ(refused["code"], "E3003");
  EXPECT_EQ(refused["message"], "未登录");
  EXPECT_EQ(requests("/user/notice/fetch"), 0u);

  sign_in();
  // An unrelated entry, planted so that the size check below shows the whole cache being emptied
  // and not just the notices.
  response_cache().set_text(CacheKey::plans(), "[]");
  script("/user/notice/fetch", 401, R"({"message":"Unauthenticated."})");
  auto expired = call_error("get_notices");
  EXPECT_EQ(expired["code"], "E4005");
  EXPECT_EQ(response_cache().size(), 0u);
  EXPECT_EQ(events.count("session_expired"), 1u);

  // A cached text that no longer reads as notices is fetched again and replaced.
  sign_in();
  // The planted text is valid JSON and fails only as a notice, having neither title nor content.
  response_cache().set_text(CacheKey::notices(), R"([{"id":1}])");
  EXPECT_EQ(call("get_notices").size(), 5u);
  EXPECT_EQ(requests("/user/notice/fetch"), 1u);
  // Looks into the cache itself, because the answer of the call does not show whether the five
  // fetched notices took the place of the planted text.
  auto stored = response_cache().get<std::vector<Notice>>(CacheKey::notices(), read_notice_list_text);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 5u);

  // A hostile answer nested far deeper than any notice is refused before it is read.
  response_cache().clear_all();
  // The brackets are balanced, so the body is well-formed JSON and its depth of more than 5000 is
  // the reason for the refusal. Unlike an unreadable list, this is an error and nothing is cached,
  // so the next call asks again.
  script("/user/notice/fetch", 200, R"({"data":[{"id":1,"title":"t","content":"c","tags":)" + std::string(5000, '[') +
                                        std::string(5000, ']') + "}]}");
  auto deep = call_error("get_notices");
  EXPECT_EQ(deep["code"], "E5001");
  EXPECT_FALSE(cached(CacheKey::notices()));
  EXPECT_TRUE(has_credentials());

  // A server failure is handed on and nothing is stored.
  response_cache().clear_all();
  // The 404 in the test before gave an empty list that was cached; a 500 must stay apart from it,
  // or an outage would look like a panel without notices for the next 300 seconds.
  script("/user/notice/fetch", 500, R"({"message":"遇到了些问题"})");
  auto failed = call_error("get_notices");
  EXPECT_EQ(failed["code"], "E4003");
  EXPECT_FALSE(cached(CacheKey::notices()));
}

// ---- Invitations ----

TEST_F(AccountExtrasTest, InvitationStatisticsAreNamedByTheirPosition) {
  sign_in();
  const auto info = call("get_invite_info");
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"codes", "stat"}));
  ASSERT_EQ(info["codes"].size(), 1u);
  EXPECT_EQ(keys_of(info["codes"][0]),
            (std::vector<std::string>{"id", "user_id", "code", "status", "pv", "created_at", "updated_at"}));
  EXPECT_EQ(info["codes"][0]["code"], "PELIOINV");
  EXPECT_EQ(info["codes"][0]["pv"], 4);
  // The stand-in's demo account: 3 invited users, 3 x 1200 valid, 350 pending, rate 10, 500 available.
  EXPECT_EQ(info["stat"], OrderedJson::parse(R"({"registered_users":3,"valid_commission":3600,)"
                                             R"("pending_commission":350,"commission_rate":10,"available_commission":500})"));
  // Cached: the next call answers without a request.
  EXPECT_EQ(call("get_invite_info"), info);
  EXPECT_EQ(requests("/user/invite/fetch"), 1u);

  // One panel answer with what must be left of it after reading.
  struct Case {
    std::string data;
    // How many codes are kept; one unreadable entry empties the list.
    std::size_t codes;
    // The figures in the panel's order: registered, valid, pending, rate, available.
    std::vector<std::int64_t> stat;
  };
  // The position alone gives a figure its name. A sixth figure is dropped, while fewer than five,
  // or an object in place of the list, give five zeros even if the names match. In a list that is
  // long enough a bad value costs only itself: text, a fraction, null and a number beyond the
  // signed 64-bit range each become 0, so the fourth case keeps its 1. Codes and figures are
  // judged apart: the code without a user_id empties the codes, yet the five ones stay.
  const std::vector<Case> cases{
      {R"({"codes":[],"stat":[1,2,3,4,5,6]})", 0, {1, 2, 3, 4, 5}},
      {R"({"codes":[],"stat":{"registered_users":1,"valid_commission":2,"pending_commission":3,"commission_rate":4,"available_commission":5}})",
       0, {0, 0, 0, 0, 0}},
      {R"({"codes":[],"stat":[1,2,3,4]})", 0, {0, 0, 0, 0, 0}},
      {R"({"codes":[],"stat":[1,"5",2.5,null,18446744073709551615]})", 0, {1, 0, 0, 0, 0}},
      {R"({"codes":[{"user_id":1,"code":"A"},{"id":2,"code":"B"}],"stat":[1,1,1,1,1]})", 0, {1, 1, 1, 1, 1}},
      {R"({"codes":[{"user_id":"1","code":"A"},[2,1,"B",0,null,5,6]],"stat":[]})", 2, {0, 0, 0, 0, 0}},
      {R"({"codes":"A"})", 0, {0, 0, 0, 0, 0}},
      {"null", 0, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Reads the answer without panel or cache. The result is plain data and not one that can carry
    // an error, so even null yields no codes and five zeros.
    const auto data = invite_data_from_panel(Json::parse(c.data));
    EXPECT_EQ(data.codes.size(), c.codes) << c.data;
    const auto& s = data.stat;
    EXPECT_EQ((std::vector<std::int64_t>{s.registered_users, s.valid_commission, s.pending_commission, s.commission_rate,
                                         s.available_commission}),
              c.stat)
        << c.data;
  }
  const auto loose = invite_data_from_panel(Json::parse(R"({"codes":[{"user_id":"1","code":"A"}]})"));
  ASSERT_EQ(loose.codes.size(), 1u);
  EXPECT_EQ(loose.codes[0].user_id, 1);
  // An id or pv that was not sent is written as null and not as 0. The round trip below depends on
  // it: a 0 would read back as a value and the two records would differ.
  EXPECT_EQ(invite_data_json(loose)["codes"][0]["id"], nullptr);
  EXPECT_EQ(invite_data_json(loose)["codes"][0]["pv"], nullptr);
  // What the client writes reads back the same.
  auto back = read_invite_data_text(invite_data_json(loose).dump());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, loose);
  // The client's own form is read more strictly than the panel's: a missing "stat" gave zeros
  // above and is a failure here.
  EXPECT_FALSE(read_invite_data_text(R"({"codes":[]})"));
}

TEST_F(AccountExtrasTest, ARefusedInvitationRequestDoesNotEndTheSession) {
  sign_in();
  // Planted to show a session end, which would empty the cache; the entry must still be there
  // after the four refusals.
  response_cache().set_text(CacheKey::plans(), "[]");
  // Each tuple holds the status, the body and the text expected behind the fixed prefix. A 200
  // without "data" is a refusal too, and a message that is not text gives way to the client's own
  // wording. The code is E3003 for the 403 as well, so no caller can take it for the end of the
  // session.
  for (const auto& [status, body, text] : std::vector<std::tuple<int, std::string, std::string>>{
           {403, R"({"message":"该账户已被停止使用"})", "该账户已被停止使用"},
           {404, R"({"message":"Not Found"})", "Not Found"},
           {200, R"({"message":"no data"})", "no data"},
           {500, R"({"message":7})", "获取邀请信息失败"}}) {
    script("/user/invite/fetch", status, body);
    const auto error = call_error("get_invite_info");
    EXPECT_EQ(error["code"], "E3003") << body;
    EXPECT_EQ(error["message"], "HTTP request failed: " + text) << body;
  }
  EXPECT_EQ(events.count("session_expired"), 0u);
  EXPECT_TRUE(cached(CacheKey::plans()));
  EXPECT_FALSE(cached(CacheKey::invite_info()));
  EXPECT_TRUE(has_credentials());
  // A data null is no failure: no codes, zero statistics, cached.
  script("/user/invite/fetch", 200, R"({"data":null})");
  // Here the key "data" is present, though null. The body {"message":"no data"} above has no such
  // key, and that is what made it a refusal.
  EXPECT_EQ(call("get_invite_info")["codes"], OrderedJson::array());
  EXPECT_TRUE(cached(CacheKey::invite_info()));
}

TEST_F(AccountExtrasTest, AStaleInvitationIsAnsweredAndRefreshedOnceInTheBackground) {
  sign_in();
  // Kept as the typed value, so that each stale answer below can be compared with it as a whole.
  const auto first = get_invite_info();
  ASSERT_TRUE(first) << first.error();
  clock.advance(std::chrono::seconds(301));
  // The panel is slow: every stale read during the refresh answers the old data at once.
  script("/user/invite/fetch", 200, R"({"data":{"codes":[],"stat":[9,9,9,9,9]}})", 1, 300);
  // Counts the reads whose callback has run; each of the three expects its own, although they
  // share one request.
  std::atomic<int> ended{0};
  // All three reads fall into the time the slow answer is pending, so they have to join one
  // refresh. If each started its own, the panel would see four requests below instead of two.
  for (int i = 0; i < 3; ++i) {
    auto stale = get_invite_info([&ended] { ++ended; });
    ASSERT_TRUE(stale);
    EXPECT_EQ(*stale, *first);
  }
  const auto updated = events.wait_for("cache_updated");
  ASSERT_TRUE(updated);
  // The event may arrive before the last callback has run. Waiting for the background work makes
  // the count final, and it keeps the callbacks from touching the local counter after the test has
  // returned.
  ASSERT_TRUE(Runtime::instance().wait_idle());
  EXPECT_EQ(ended.load(), 3);
  // The first read and the single refresh.
  EXPECT_EQ(requests("/user/invite/fetch"), 2u);
  EXPECT_EQ(events.count("cache_updated"), 1u);
  const auto payload = json::parse(updated->payload);
  EXPECT_EQ(payload["key"], "invite_info");
  EXPECT_EQ(payload["data"]["stat"]["commission_rate"], 9);
  auto fresh = get_invite_info();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->stat.registered_users, 9);

  // A failed refresh keeps the stale copy and says nothing.
  events.clear();
  // The refreshed copy was stored at the present fake time, so it needs its own 301 seconds to
  // become stale.
  clock.advance(std::chrono::seconds(301));
  script("/user/invite/fetch", 500, R"({"message":"down"})");
  ASSERT_TRUE(get_invite_info());
  ASSERT_TRUE(Runtime::instance().wait_idle());
  EXPECT_EQ(events.count("cache_updated"), 0u);
  // The copy is still past its lifetime at this point, so the 9 shows that the failed refresh
  // neither removed nor replaced it.
  EXPECT_EQ(get_invite_info()->stat.registered_users, 9);
}

TEST_F(AccountExtrasTest, ANewInvitationCodeDropsTheCachedData) {
  sign_in();
  // Fills the cache first; otherwise the check after generate_invite_code would hold even if
  // nothing had been dropped.
  ASSERT_EQ(call("get_invite_info")["codes"].size(), 1u);
  EXPECT_EQ(call("generate_invite_code"), nullptr);
  EXPECT_FALSE(cached(CacheKey::invite_info()));
  // The dropped entry had one code, so two can only come from a new request. This read also fills
  // the entry again, which the refusals below must leave in place.
  EXPECT_EQ(call("get_invite_info")["codes"].size(), 2u);
  const auto sent = panel->journal_for("/api/v1/user/invite/save");
  ASSERT_EQ(sent.size(), 1u);
  // The panel creates the code on a GET, although the request changes data.
  EXPECT_EQ(sent[0].method, "GET");

  // The panel's limit: a refusal that leaves the cache as it was.
  script("/user/invite/save", 500, R"({"message":"已达到创建数量上限"})");
  const auto error = call_error("generate_invite_code");
  EXPECT_EQ(error["code"], "E3003");
  EXPECT_EQ(error["message"], "HTTP request failed: 已达到创建数量上限");
  EXPECT_TRUE(cached(CacheKey::invite_info()));
  script("/user/invite/save", 404, "{}");
  // The body has no message, so the client's own wording follows the prefix.
  EXPECT_EQ(call_error("generate_invite_code")["message"], "HTTP request failed: 生成邀请码失败");
  EXPECT_EQ(events.count("session_expired"), 0u);
}

// ---- Coupons and gift cards ----

TEST_F(AccountExtrasTest, ACouponIsCheckedForAPlan) {
  sign_in();
  const auto result = call("check_coupon", {{"planId", 1}, {"code", "PELIO10"}});
  EXPECT_EQ(result, OrderedJson::parse(R"({"valid":true,"name":"九折优惠","type":2,"value":10,"error":null})"));
  const auto sent = panel->journal_for("/api/v1/user/coupon/check");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // Compared as text, so the order of the keys counts too: code first, and the command's planId
  // renamed to plan_id.
  EXPECT_EQ(sent[0].body, R"({"code":"PELIO10","plan_id":1})");
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/json; charset=utf-8");

  // A coupon the panel refuses is a normal answer of the command, with valid false and the reason
  // in "error"; call_error is not needed for it.
  EXPECT_EQ(call("check_coupon", {{"planId", 1}, {"code", "PLAN2ONLY"}}),
            OrderedJson::parse(R"({"valid":false,"name":null,"type":null,"value":null,"error":"该订阅无法使用此优惠码"})"));
  // Codes go as typed: not trimmed, empty ones too; a negative plan stays negative.
  call("check_coupon", {{"planId", -1}, {"code", " PELIO10 "}});
  call("check_coupon", {{"planId", 2}, {"code", ""}});
  const auto all = panel->journal_for("/api/v1/user/coupon/check");
  // The journal still holds the two checks made above, so the trimmed-or-not case is at index 2
  // and the empty code at index 3.
  EXPECT_EQ(all[2].body, R"({"code":" PELIO10 ","plan_id":-1})");
  EXPECT_EQ(all[3].body, R"({"code":"","plan_id":2})");
  // A plan id that is no 32-bit integer never reaches the panel.
  for (const json& bad : {json(1.5), json("1"), json(4294967296LL)}) {
    // The results are not looked at; the count below, still at the four checks made before, is the
    // proof. 4294967296 is 2 to the power of 32: cut down to 32 bits it would be sent as plan 0.
    dispatcher.invoke_and_wait("check_coupon", {{"planId", bad}, {"code", "PELIO10"}});
  }
  EXPECT_EQ(requests("/user/coupon/check"), 4u);
}

TEST_F(AccountExtrasTest, PanelAnswersToCodesAreJudgedHere) {
  sign_in();
  response_cache().set_text(CacheKey::plans(), "[]");
  // What the panel answers and what check_coupon must make of it.
  struct Case {
    int status;
    std::string body;
    std::string coupon;  // the answer of check_coupon
  };
  // A 200 is accepted as soon as it has a "data" key, even a null one, and is a refusal without
  // it. Type and value are kept only as integers: 9.5 and "500" become null while the coupon stays
  // valid. A refusal shows the panel's message if that is text and the client's wording otherwise.
  // The 403 is read as a refusal of the code too, so it leaves the session and the cache alone.
  const std::vector<Case> cases{
      {200, R"({"data":{"type":1,"value":500}})", R"({"valid":true,"name":null,"type":1,"value":500,"error":null})"},
      {200, R"({"data":null})", R"({"valid":true,"name":null,"type":null,"value":null,"error":null})"},
      {200, R"({"data":{"name":"n","type":1,"value":9.5}})", R"({"valid":true,"name":"n","type":1,"value":null,"error":null})"},
      {200, R"({"data":{"type":"1","value":"500"}})", R"({"valid":true,"name":null,"type":null,"value":null,"error":null})"},
      {422, R"({"message":"优惠券已过期"})", R"({"valid":false,"name":null,"type":null,"value":null,"error":"优惠券已过期"})"},
      {422, R"({"message":3})", R"({"valid":false,"name":null,"type":null,"value":null,"error":"优惠券无效"})"},
      {200, R"({"message":"no data"})", R"({"valid":false,"name":null,"type":null,"value":null,"error":"no data"})"},
      {200, R"([{"data":1}])", R"({"valid":false,"name":null,"type":null,"value":null,"error":"优惠券无效"})"},
      {403, R"({"message":"该账户已被停止使用"})", R"({"valid":false,"name":null,"type":null,"value":null,"error":"该账户已被停止使用"})"},
  };
  for (const auto& c : cases) {
    script("/user/coupon/check", c.status, c.body);
    EXPECT_EQ(call("check_coupon", {{"planId", 1}, {"code", "X"}}), OrderedJson::parse(c.coupon)) << c.body;
  }
  EXPECT_EQ(events.count("session_expired"), 0u);
  EXPECT_TRUE(cached(CacheKey::plans()));
  // An answer that is no JSON is no answer: an error, not a refusal.
  script("/user/coupon/check", 502, "<html>Bad Gateway</html>");
  const auto error = call_error("check_coupon", {{"planId", 1}, {"code", "X"}});
  EXPECT_EQ(error["code"], "E3003");
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("Invalid JSON response: ")) << error;
}

TEST_F(AccountExtrasTest, ARedeemedGiftCardRefreshesTheUserInformation) {
  sign_in();
  // Also stores the user record in the cache, which the redemption has to drop.
  const auto before = build_user_info();
  ASSERT_TRUE(before) << before.error();
  ASSERT_EQ(before->balance, 1234);
  ASSERT_TRUE(cached(CacheKey::user_info()));

  // The fork puts the figures beside "data": true.
  const auto redeemed = call("redeem_gift_card", {{"code", "GIFT-BALANCE"}});
  EXPECT_EQ(redeemed, OrderedJson::parse(R"({"success":true,"type":1,"value":1000,"error":null})"));
  EXPECT_EQ(panel->journal_for("/api/v1/user/redeemgiftcard").at(0).body, R"({"giftcard":"GIFT-BALANCE"})");
  EXPECT_FALSE(cached(CacheKey::user_info()));
  const auto after = build_user_info();
  ASSERT_TRUE(after);
  // 1234 plus the card's 1000; the old 1234 would mean that the cached record had answered.
  EXPECT_EQ(after->balance, 2234);

  // A refused card leaves the cached record alone.
  EXPECT_EQ(call("redeem_gift_card", {{"code", "GIFT-BALANCE"}}),
            OrderedJson::parse(R"({"success":false,"type":null,"value":null,"error":"The gift card has already been used by this user"})"));
  // This is the record the second build_user_info stored, after the redemption had dropped the
  // first.
  EXPECT_TRUE(cached(CacheKey::user_info()));
  // Validation refusals show the field's text, not the panel's generic sentence.
  EXPECT_EQ(call("redeem_gift_card", {{"code", ""}})["error"], "Giftcard cannot be empty");

  // A panel that puts the figures inside "data" is read there.
  script("/user/redeemgiftcard", 200, R"({"data":{"type":2,"value":30},"type":9,"value":9})");
  // Figures inside "data" win over those beside it: 2 and 30, not 9 and 9.
  EXPECT_EQ(call("redeem_gift_card", {{"code", "X"}}),
            OrderedJson::parse(R"({"success":true,"type":2,"value":30,"error":null})"));
  script("/user/redeemgiftcard", 200, R"({"data":true,"type":3.5,"value":"10"})");
  // With "data": true the figures beside it are read, but 3.5 and "10" are no integers and become
  // null. The redemption counts as done all the same.
  EXPECT_EQ(call("redeem_gift_card", {{"code", "X"}}),
            OrderedJson::parse(R"({"success":true,"type":null,"value":null,"error":null})"));
  script("/user/redeemgiftcard", 500, "{}");
  EXPECT_EQ(call("redeem_gift_card", {{"code", "X"}})["error"], "兑换失败");
}

TEST_F(AccountExtrasTest, TheStockPanelSaysItHasNoGiftCards) {
  // The running panel is replaced by one started with fork off. Signing in has to come after that,
  // because a session of the old panel would mean nothing to the new one.
  panel.reset();
  start_panel({.fork = false});
  sign_in();
  // Stores the record that the refusal must leave in the cache.
  ASSERT_TRUE(build_user_info());
  const auto error = call_error("redeem_gift_card", {{"code", "GIFT-BALANCE"}});
  EXPECT_EQ(error["code"], "E3003");
  EXPECT_EQ(error["message"], std::string(gift_cards_unsupported));
  // The panel was asked once: the client learns from the answer that the route is missing, not
  // from a setting of its own.
  EXPECT_EQ(requests("/user/redeemgiftcard"), 1u);
  EXPECT_TRUE(cached(CacheKey::user_info()));
  // The same route answering JSON when asked for it.
  script("/user/redeemgiftcard", 404, R"({"message":""})");
  // An empty message from the panel gives the same fixed text and not an empty error.
  EXPECT_EQ(call_error("redeem_gift_card", {{"code", "GIFT-BALANCE"}})["message"], std::string(gift_cards_unsupported));
}

TEST_F(AccountExtrasTest, CodesNeedASession) {
  // There is no sign_in in this test. Each command has to stop before its request, which the empty
  // journal at the end shows for all four at once.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"check_coupon", {{"planId", 1}, {"code", "PELIO10"}}},
           {"redeem_gift_card", {{"code", "GIFT-DAYS"}}},
           {"get_invite_info", json::object()},
           {"generate_invite_code", json::object()}}) {
    const auto error = call_error(name, args);
    EXPECT_EQ(error["code"], "E3003") << name;
    EXPECT_EQ(error["message"], "未登录") << name;
  }
  EXPECT_TRUE(panel->journal().empty());
}

// ---- Cache invalidation ----

TEST_F(AccountExtrasTest, InvalidateCacheDropsTheNamedEntryOnly) {
  // The words the command accepts beside the keys they name. The custom entry that fill adds has
  // no word of its own, so in this test "all" is what removes it.
  const std::vector<std::pair<std::string, CacheKey>> names{
      {"plans", CacheKey::plans()},           {"payment_methods", CacheKey::payment_methods()},
      {"notices", CacheKey::notices()},       {"traffic_log", CacheKey::traffic_log()},
      {"user_info", CacheKey::user_info()},   {"invite_info", CacheKey::invite_info()},
      {"orders", CacheKey::orders()},
  };
  // Brings the cache back to eight entries, seven named and one custom, so that each round starts
  // from the same state.
  auto fill = [&] {
    for (const auto& [name, key] : names) response_cache().set_text(key, "[]");
    response_cache().set_text(CacheKey::custom("x"), "1");
  };
  for (const auto& [name, key] : names) {
    fill();
    EXPECT_EQ(call("invalidate_cache", {{"key", name}}), nullptr) << name;
    EXPECT_FALSE(cached(key)) << name;
    EXPECT_EQ(response_cache().size(), names.size()) << name;  // the other six and the custom key
    // Dropping what is not there is no error.
    EXPECT_EQ(call("invalidate_cache", {{"key", name}}), nullptr) << name;
  }
  fill();
  // The match is exact: another case, a space at either end and the empty text are all unknown,
  // and so is "ALL" beside the accepted "all".
  for (const std::string unknown : {"PLANS", "Notices", " notices", "notices ", "", "custom", "ALL", "未知"}) {
    const auto error = call_error("invalidate_cache", {{"key", unknown}});
    EXPECT_EQ(error["code"], "E3003") << unknown;
    EXPECT_EQ(error["message"], "未知缓存键: " + unknown) << unknown;
  }
  // Seven named entries and the custom one: none of the refused words removed anything.
  EXPECT_EQ(response_cache().size(), names.size() + 1);
  EXPECT_EQ(call("invalidate_cache", {{"key", "all"}}), nullptr);
  EXPECT_EQ(response_cache().size(), 0u);
  // A number as key fails the command; it is not turned into the text "3".
  EXPECT_FALSE(dispatcher.invoke_and_wait("invalidate_cache", {{"key", 3}})->ok);
}

TEST_F(AccountExtrasTest, AfterInvalidatingInvitationsTheNextReadAsksThePanel) {
  sign_in();
  // Fills the entry. Without the invalidation the second read would come from the cache and the
  // count would stay at 1.
  call("get_invite_info");
  call("invalidate_cache", {{"key", "invite_info"}});
  call("get_invite_info");
  EXPECT_EQ(requests("/user/invite/fetch"), 2u);
}

}  // namespace
}  // namespace pelio
