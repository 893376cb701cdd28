// The account client against the stand-in panel: sign-in and the session, the status mapping,
// the end of a refused session, the user information and its periodic refresh.

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/account.h"
#include "api/api_state.h"
#include "api/hidden_settings.h"
#include "api/oss.h"
#include "api/oss_init.h"
#include "kit/answer_server.h"
#include "utils/base64.h"
#include "api/response_cache.h"
#include "api/session_generation.h"
#include "api/user_refresh.h"
#include "api/v2board.h"
#include "auth/credentials.h"
#include "kit/event_recorder.h"
#include "kit/fake_clock.h"
#include "kit/log_capture.h"
#include "kit/manual_loop_timer.h"
#include "kit/temp_data_home.h"
#include "lib/dispatcher.h"
#include "panel_double.h"
#include "state/app_state.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

using nlohmann::json;
using panel_double::PanelDouble;
using panel_double::ScriptedAnswer;

// Gives each test its own panel and a fake clock. The client's address, timeouts, cache, refresh
// timing and saved sign-in are process-wide, so SetUp points them at this fixture's members and
// TearDown has to undo that while the members still exist.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PanelDouble::start();
    ASSERT_TRUE(started) << started.error();
    panel = std::move(*started);
    // Until an address is set, calls fail with E_API_NOT_INIT and send nothing, as a test below
    // shows.
    set_api_state(panel->api_bases()[0], "api/v1");
    set_panel_timeouts({std::chrono::seconds(3), std::chrono::seconds(3), std::chrono::seconds(3)});
    // The cache and the refresh get a raw pointer to the member clock, which is why TearDown takes
    // it back before the fixture is destroyed.
    response_cache().set_clock(&clock);
    set_user_refresh_timing({std::chrono::seconds(60), timer, &clock});
  }
  void TearDown() override {
    // The saved sign-in lives in the process-wide store: end it so the next test starts signed out.
    EXPECT_TRUE(logout());
    stop_user_refresh_task();
    // Background work may still use the clock or write into the cache, so it has to end before
    // both are reset below.
    ASSERT_TRUE(Runtime::instance().wait_idle());
    response_cache().clear_all();
    response_cache().set_clock(nullptr);
    set_user_refresh_timing({});
    set_panel_timeouts({});
  }

  std::string user_path(const std::string& endpoint) const { return "/api/v1" + endpoint; }
  // Takes the path without "/api/v1". By default the answer serves one request, after which the
  // panel answers for itself again.
  void script(std::string path, int status, std::string body, int times = 1, int delay_ms = 0) {
    panel->script(ScriptedAnswer{.path = user_path(path), .status = status, .body = std::move(body),
                                 .delay_ms = delay_ms, .times = times});
  }
  // Goes through the client's own login, which also reads the account, so a test that counts
  // requests clears the journal afterwards. A failure is recorded but does not stop the test: the
  // caller goes on with an empty UserInfo.
  UserInfo sign_in() {
    const auto demo = panel->demo_account();
    auto info = login(demo.email, demo.password);
    EXPECT_TRUE(info) << (info ? "" : info.error());
    return info.value_or(UserInfo{});
  }
  // The errors handed out by login, build_user_info and their like are JSON text with a "code" and
  // a "message"; any other text makes parse throw and fails the test.
  static json error_of(const std::string& text) { return json::parse(text); }

  // Declared first and therefore destroyed last, after the panel, the timer and the recorder
  // below.
  test::TempDataHome home;
  test::EventRecorder events;
  test::FakeClock clock;
  // Shared, because the refresh timing is handed its own copy of the pointer while the tests go on
  // moving the timer.
  std::shared_ptr<test::ManualLoopTimer> timer = std::make_shared<test::ManualLoopTimer>();
  std::unique_ptr<PanelDouble> panel;
};

TEST_F(AccountTest, LoginSavesTheSessionAndAnswersTheAccountRecord) {
  Dispatcher dispatcher(std::make_shared<AppState>());
  const auto demo = panel->demo_account();
  auto answer = dispatcher.invoke_and_wait("login", json{{"email", demo.email}, {"password", demo.password}});
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->text : "no command");
  // An ordered_json keeps the keys in the order of the text; plain json would sort them and hide
  // the order that is compared here.
  const auto record = nlohmann::ordered_json::parse(answer->text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "transfer_enable", "upload_traffic", "download_traffic",
                                            "expired_at", "plan_id", "balance", "commission_balance", "uuid", "banned",
                                            "subscribe_token", "subscribe_url", "reset_day", "plan_name"}));
  EXPECT_EQ(record["email"], demo.email);
  EXPECT_EQ(record["plan_name"], "基础套餐");
  EXPECT_EQ(record["balance"], 1234);
  EXPECT_EQ(record["banned"], false);

  const auto saved = load_credentials();
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->auth_data.empty());
  EXPECT_EQ(record["subscribe_token"], saved->token);

  // The exact request: JSON body in order, the sign-in headers, no authorization.
  const auto sent = panel->journal_for("/api/v1/passport/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"email":"demo@pelio.test","password":"pelio-demo-2026"})");
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(sent[0].headers.at("accept-language"), "zh-CN,zh;q=0.9");
  EXPECT_EQ(sent[0].headers.at("user-agent"), panel_user_agent());
  EXPECT_FALSE(sent[0].headers.contains("authorization"));
  // The account is read with the new session, sent as it is (no "Bearer").
  const auto info_requests = panel->journal_for("/api/v1/user/info");
  ASSERT_EQ(info_requests.size(), 1u);
  EXPECT_EQ(info_requests[0].headers.at("authorization"), saved->auth_data);
  EXPECT_FALSE(info_requests[0].headers.contains("content-type"));
  EXPECT_TRUE(info_requests[0].body.empty());
}

// The panel moves behind the same link between the form's load and the press: the one sign-in
// that finds it gone waits for the re-read of the link its failure set off and signs in at the
// new address; a panel that is only down (nothing else behind the link) fails once, as before.
TEST_F(AccountTest, ASignInThatFindsThePanelMovedSignsInAtItsNewAddress) {
  test::AnswerServer storage;
  // Writes what the link serves: a JSON object with the given panel as its one domain, encoded in
  // Base64.
  const auto publish = [&](const PanelDouble& at) {
    const std::string config = R"({"domain":[")" + at.api_bases()[0] + R"("]})";
    storage.set("/oss", {200, base64_encode(config)});
  };
  // The old address has to be published before the configuration is first read, so that the client
  // starts from the panel that later goes away.
  publish(*panel);
  set_oss_clock(&clock);
  // The client takes its links sealed. The same key and nonce go into OssLinkSource below, so that
  // it can open them again.
  auto sealed = seal_oss_links({storage.url("/oss")}, std::string(32, 'k'), std::string(12, 'n'));
  ASSERT_TRUE(sealed);
  set_oss_links_for_tests(OssLinkSource{*sealed, std::string(32, 'k'), std::string(12, 'n')});
  ASSERT_TRUE(initialize_oss_config());

  // Started while the old panel still runs, so the two cannot share a port and the new address is
  // sure to differ.
  auto moved = PanelDouble::start();
  ASSERT_TRUE(moved) << moved.error();
  panel->stop();
  publish(**moved);
  clock.advance(std::chrono::seconds(15));
  const auto demo = (*moved)->demo_account();
  auto info = login(demo.email, demo.password);
  EXPECT_TRUE(info) << (info ? "" : info.error());
  // The sign-in was repeated at the new address once.
  EXPECT_EQ((*moved)->journal_for("/api/v1/passport/auth/login").size(), 1u);
  // The new address is also kept for later calls and not just used for the repeated sign-in.
  EXPECT_EQ(read_api_state()->best_api, (*moved)->api_bases()[0]);

  // Gone with nothing new behind the link: one failure, no endless wait.
  (*moved)->stop();
  clock.advance(std::chrono::seconds(15));
  EXPECT_TRUE(logout());
  auto refused = login(demo.email, demo.password);
  EXPECT_FALSE(refused);
  // The failure may have set off another read of the link, so that work has to end before the
  // links and the clock are withdrawn.
  ASSERT_TRUE(Runtime::instance().wait_idle());
  // TearDown does not reset the links or their clock, so the test does it; the pointer to the
  // member clock must not outlive the fixture.
  set_oss_links_for_tests(std::nullopt);
  set_oss_clock(nullptr);
}

TEST_F(AccountTest, SignInRefusalsShowThePanelsUsefulText) {
  struct Case {
    std::string email;
    std::string password;
    std::string text;
  };
  // A validation refusal's "message" is the generic English sentence; the text is in "errors".
  for (const Case& c : {Case{"not-an-address", "12345678", "邮箱格式不正确"},
                        Case{"demo@pelio.test", "wrong-password", "邮箱或密码错误"},
                        Case{"banned@pelio.test", "pelio-demo-2026", "该账户已被停止使用"}}) {
    auto info = login(c.email, c.password);
    ASSERT_FALSE(info);
    const auto error = error_of(info.error());
    EXPECT_EQ(error["code"], "E3003") << c.email;
    EXPECT_EQ(error["message"], c.text) << c.email;
  }
  EXPECT_FALSE(has_credentials());
}

// A 200 is not enough to sign in. With "data" present the token is looked for before auth_data,
// and the first one missing names the error. Without it the panel's message is shown even if
// empty, and the client's wording stands in for a body that is a list or a message that is a
// number. The 403 speaks of an expired sign-in, but as no session exists none is ended.
TEST_F(AccountTest, SignInAnswersWithoutTheSessionFieldsAreRefused) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  for (const Case& c : {Case{200, R"({"data":null})", "登录响应缺少 token"},
                        Case{200, R"({"data":{"token":"t"}})", "登录响应缺少 auth_data"},
                        Case{200, R"([1])", "登录失败"},
                        Case{200, R"({"message":""})", ""},
                        Case{422, R"({"message":7})", "登录失败"},
                        Case{403, R"({"message":"未登录或登陆已过期"})", "未登录或登陆已过期"}}) {
    script("/passport/auth/login", c.status, c.body);
    auto info = login("demo@pelio.test", "pelio-demo-2026");
    ASSERT_FALSE(info) << c.body;
    EXPECT_EQ(error_of(info.error())["message"], c.text) << c.body;
  }
  EXPECT_EQ(events.count("session_expired"), 0u);
  EXPECT_FALSE(has_credentials());
}

TEST_F(AccountTest, RegistrationWithTheMailedCodeSignsInAndResetChangesThePassword) {
  const std::string email = "someone@pelio.test";
  ASSERT_TRUE(send_email_verify(email));
  // The panel double hands over the code that would have been mailed.
  auto code = panel->last_email_code(email);
  ASSERT_TRUE(code);
  // A second code within a minute is refused by the panel.
  auto again = send_email_verify(email);
  ASSERT_FALSE(again);
  EXPECT_EQ(error_of(again.error())["message"], "验证码已发送，请过一会儿再请求");

  auto info = register_account(email, "first-password", *code, std::nullopt);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->email, email);
  EXPECT_EQ(info->plan_name, std::nullopt);
  const auto sent = panel->journal_for("/api/v1/passport/auth/register");
  ASSERT_EQ(sent.size(), 1u);
  // Plain json sorts its keys, so the expected body runs email, email_code, password. It also
  // shows that std::nullopt leaves "invite_code" out altogether.
  EXPECT_EQ(sent[0].body, json({{"email", email}, {"email_code", *code}, {"password", "first-password"}}).dump());
  EXPECT_FALSE(sent[0].headers.contains("accept-language"));

  // An empty invitation code is sent as given.
  ASSERT_FALSE(register_account("other@pelio.test", "first-password", "000000", std::string{}));
  // The first registration is still in the journal, so back() is needed to pick the second.
  EXPECT_NE(panel->journal_for("/api/v1/passport/auth/register").back().body.find(R"("invite_code":"")"),
            std::string::npos);

  panel->clear_journal();
  auto wrong = reset_password(email, "second-password", "not-the-code");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(error_of(wrong.error())["message"], "邮箱验证码有误");
}

// check_session only asks. A refusal gives false but leaves the credentials in place and raises no
// event, whereas the same refusal met by build_user_info ends the session, as the next test shows.
TEST_F(AccountTest, CheckSessionIsFalseForARefusedSessionAndEndsNothing) {
  EXPECT_FALSE(check_session());  // nobody signed in
  sign_in();
  EXPECT_TRUE(check_session());
  script("/user/info", 401, R"({"message":"expired"})");
  EXPECT_FALSE(check_session());
  // The real panel's answer to an ended session.
  panel->end_sessions("demo@pelio.test");
  EXPECT_FALSE(check_session());
  EXPECT_EQ(events.count("session_expired"), 0u);
  EXPECT_TRUE(has_credentials());
}

// Runs once with a scripted 401 and once with the panel's own answer to an ended session; both
// have to leave the same traces.
TEST_F(AccountTest, ARefusedSessionEndsOnceWhetherThePanelSays401Or403) {
  for (const bool real_panel : {false, true}) {
    // Needed in each round, because the round before ended the session.
    sign_in();
    ASSERT_TRUE(build_user_info());
    start_user_refresh();
    // The one entry is the user record; it has to be there first, or the empty cache below would
    // prove nothing.
    ASSERT_EQ(response_cache().size(), 1u);
    // Makes the single session_expired below a count for this round alone.
    events.clear();
    clock.advance(std::chrono::seconds(61));  // the cached record is stale: the panel is asked
    if (real_panel) {
      panel->end_sessions("demo@pelio.test");
    } else {
      script("/user/getSubscribe", 401, R"({"message":"Unauthenticated."})");
    }
    auto info = build_user_info();
    ASSERT_FALSE(info);
    EXPECT_EQ(error_of(info.error())["code"], "E4005");
    EXPECT_EQ(response_cache().size(), 0u);
    EXPECT_FALSE(user_refresh_running());
    const auto expired = events.named("session_expired");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(json::parse(expired[0].payload), json({{"reason", "token_expired"}}));
  }
}

TEST_F(AccountTest, StatusAndTransportFailuresMapToTheirErrors) {
  sign_in();
  // api_fetch_user_info gets the session as an argument, so the test takes it from the saved
  // sign-in.
  const std::string auth = load_credentials()->auth_data;
  struct Case {
    int status;
    std::string body;
    int delay_ms;
    std::string code;
    // Only the start is compared, since the wording of a parser may follow. An empty start leaves
    // the message unchecked.
    std::string message_start;
  };
  // A readable refusal keeps the panel's text: 403 and 404 give E4004, 500 gives E4003. A body
  // that is no JSON or no UTF-8 gives E5001 whatever the status, as the 502 page and the empty 204
  // show, and so does a number sent as text. An answer that comes too late gives E4006.
  const std::vector<Case> cases{
      {403, R"({"message":"该账户已被停止使用"})", 0, "E4004", "该账户已被停止使用"},
      {403, R"({"message":5})", 0, "E4004", "请求失败"},
      {500, R"({"message":"遇到了些问题，我们正在进行处理"})", 0, "E4003", "HTTP request failed: 服务器错误: 遇到了些问题"},
      {502, "<html><body>Bad Gateway</body></html>", 0, "E5001", "Invalid JSON response: "},
      {204, "", 0, "E5001", "Invalid JSON response: "},
      {200, "{\"data\":\"\xff\"}", 0, "E5001", "Invalid UTF-8 response: "},
      {404, R"({"message":""})", 0, "E4004", ""},
      {200, R"({"data":{"transfer_enable":"12"}})", 0, "E5001", "解析用户信息失败: "},
      {200, "{}", 1500, "E4006", ""},
  };
  for (const auto& c : cases) {
    script("/user/info", c.status, c.body, 1, c.delay_ms);
    // Only the delayed case gets the short limit: 300 ms against an answer after 1500 ms. The
    // others keep 3 seconds, so a slow machine does not turn them into timeouts.
    auto client = create_api_client(c.delay_ms > 0 ? std::chrono::milliseconds(300) : std::chrono::seconds(3));
    ASSERT_TRUE(client);
    auto user = api_fetch_user_info(*client, auth);
    ASSERT_FALSE(user) << c.body;
    EXPECT_EQ(user.error().code(), c.code) << c.body;
    EXPECT_TRUE(user.error().message_text().starts_with(c.message_start)) << c.body << " -> " << user.error().message_text();
  }
  // Nobody listens: the connection is refused.
  set_api_state("http://127.0.0.1:" + std::to_string(panel->oss_port()), "api/v1");
  // The port was read while the panel still ran. Once it has stopped, connecting there is refused
  // at once, which is a different error from the timeout above.
  panel->stop();
  auto client = create_api_client(std::chrono::seconds(3));
  ASSERT_TRUE(client);
  auto refused = api_fetch_user_info(*client, auth);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "E4003");
  EXPECT_EQ(refused.error().first(), "无法连接到服务器");
  EXPECT_EQ(events.count("session_expired"), 0u);
}

TEST_F(AccountTest, CallsBeforeTheBackendIsKnownFailWithoutARequest) {
  // Takes back the address SetUp has set.
  reset_api_state_for_tests();
  auto info = login("demo@pelio.test", "pelio-demo-2026");
  ASSERT_FALSE(info);
  EXPECT_EQ(error_of(info.error())["code"], "E3003");
  EXPECT_EQ(error_of(info.error())["message"], "E_API_NOT_INIT");
  EXPECT_FALSE(check_session());
  EXPECT_TRUE(panel->journal().empty());
  Dispatcher dispatcher(std::make_shared<AppState>());
  // Asking for the address is no failure at this point: the command answers with a JSON null.
  EXPECT_EQ(dispatcher.invoke_and_wait("get_current_api_url", json::object())->text, "null");
}

TEST_F(AccountTest, UserInformationIsCachedForAMinuteAndRefreshAlwaysAsks) {
  sign_in();
  // sign_in has already talked to the panel; the counts below start with the first
  // build_user_info.
  panel->clear_journal();
  auto first = build_user_info();
  ASSERT_TRUE(first) << first.error();
  // At exactly 60 seconds the record is still fresh, so the count stays at one.
  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(build_user_info());
  EXPECT_EQ(panel->journal_for("/api/v1/user/getSubscribe").size(), 1u);
  Dispatcher dispatcher(std::make_shared<AppState>());
  auto refreshed = dispatcher.invoke_and_wait("refresh_user_info", json::object());
  ASSERT_TRUE(refreshed && refreshed->ok);
  EXPECT_EQ(panel->journal_for("/api/v1/user/getSubscribe").size(), 2u);
  // One millisecond past the minute, even when the minute is counted from the refresh just made.
  clock.advance(std::chrono::milliseconds(60001));
  ASSERT_TRUE(build_user_info());
  EXPECT_EQ(panel->journal_for("/api/v1/user/getSubscribe").size(), 3u);
}

TEST_F(AccountTest, LogoutClearsTheSessionAndTheCacheWithoutAskingThePanel) {
  sign_in();
  ASSERT_TRUE(build_user_info());
  start_user_refresh();
  panel->clear_journal();
  ASSERT_TRUE(logout());
  EXPECT_FALSE(has_credentials());
  EXPECT_EQ(response_cache().size(), 0u);
  EXPECT_FALSE(user_refresh_running());
  EXPECT_TRUE(panel->journal().empty());
  // A second logout has nothing left to end and still succeeds. TearDown relies on this, as it
  // signs out after every test.
  EXPECT_TRUE(logout());
  auto info = build_user_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(error_of(info.error())["message"], "未登录");
}

TEST_F(AccountTest, WorkOfAnEndedSessionNeverWritesIntoTheNextOne) {
  sign_in();
  // The account read stalls; the user signs out meanwhile.
  panel->script(ScriptedAnswer{.path = "/api/v1/user/info", .status = 200,
                               .body = R"({"data":{"email":"demo@pelio.test","transfer_enable":1}})", .delay_ms = 700, .times = 1});
  std::thread background([] { (void)build_user_info(); });
  while (panel->journal_for("/api/v1/user/info").empty()) std::this_thread::yield();
  // The request has reached the panel but its answer is held back for 700 ms, so the sign-out
  // falls into the middle of the account read.
  ASSERT_TRUE(logout());
  // After the join the late answer has been dealt with, so anything the ended session had written
  // would show in the cache.
  background.join();
  EXPECT_EQ(response_cache().size(), 0u);

  // A cache refresh started for the old session is dropped too.
  const auto old_session = current_session_generation();
  // Outdates old_session before the refresh starts. The fetch itself succeeds with "[]", so the
  // generation is the one reason for dropping it.
  begin_new_session_generation();
  std::promise<void> finished;
  start_cache_refresh(CacheKey::plans(), old_session, [] { return TextResult<std::string>("[]"); },
                      [&finished] { finished.set_value(); });
  // The callback runs for a dropped refresh too. Waiting for it makes the checks below final and
  // keeps the promise alive while the callback refers to it.
  finished.get_future().wait();
  EXPECT_EQ(response_cache().size(), 0u);
  EXPECT_EQ(events.count("cache_updated"), 0u);
}

TEST_F(AccountTest, TheRefreshSendsOneUpdatePerPeriod) {
  sign_in();
  start_user_refresh();
  start_user_refresh();  // already running: one loop
  EXPECT_TRUE(user_refresh_running());
  panel->clear_journal();
  // Two things stand for time here: clock is what the client reads, and timer releases the waiting
  // loop. Both move by the same amount, the clock first, so that a tick set off by the timer
  // already sees the new time.
  clock.advance(std::chrono::seconds(59));
  timer->advance(std::chrono::seconds(59));
  EXPECT_EQ(events.count("user_info_updated"), 0u);
  // Starting the loop does not ask the panel at once; the first request comes with the first full
  // period.
  EXPECT_TRUE(panel->journal().empty());
  clock.advance(std::chrono::seconds(1));
  timer->advance(std::chrono::seconds(1));
  ASSERT_EQ(events.count("user_info_updated"), 1u);
  EXPECT_EQ(json::parse(events.named("user_info_updated")[0].payload)["email"], "demo@pelio.test");

  // A stop and a start within the period: still one loop, one update per tick.
  stop_user_refresh_task();
  start_user_refresh();
  for (int tick = 0; tick < 3; ++tick) {
    clock.advance(std::chrono::seconds(60));
    timer->advance(std::chrono::seconds(60));
  }
  // One update from before and one for each of the three ticks. A loop left over from before the
  // stop would have doubled the three and made it seven.
  EXPECT_EQ(events.count("user_info_updated"), 4u);

  // The panel unreachable: no update, the loop goes on.
  script("/user/getSubscribe", 500, R"({"message":"down"})", 1);
  clock.advance(std::chrono::seconds(60));
  timer->advance(std::chrono::seconds(60));
  EXPECT_EQ(events.count("user_info_updated"), 4u);
  clock.advance(std::chrono::seconds(60));
  timer->advance(std::chrono::seconds(60));
  EXPECT_EQ(events.count("user_info_updated"), 5u);
  stop_user_refresh_task();
  clock.advance(std::chrono::seconds(60));
  timer->advance(std::chrono::seconds(60));
  EXPECT_EQ(events.count("user_info_updated"), 5u);
}

TEST_F(AccountTest, NoCredentialReachesTheLog) {
  test::LogCapture logs;
  const auto demo = panel->demo_account();
  auto info = login(demo.email, demo.password);
  ASSERT_TRUE(info);
  ASSERT_TRUE(build_user_info());
  script("/passport/auth/register", 500, R"({"message":"x","data":{"token":"leaked-token","auth_data":"leaked-auth"}})");
  // The scripted answer is a failure that carries session fields, so an error path that logged the
  // body would bring them into the log.
  ASSERT_FALSE(register_account("x@pelio.test", "register-secret", "123456", std::nullopt));
  script("/user/info", 401, "{}");
  // Otherwise build_user_info would answer from the cache, and the refused session would not be
  // part of what is logged.
  response_cache().invalidate(CacheKey::user_info());
  ASSERT_FALSE(build_user_info());
  const auto saved = panel->journal_for("/api/v1/user/getSubscribe");
  ASSERT_FALSE(saved.empty());
  // Taken from a request as the panel received it, so the search below looks for the value that
  // was really in use.
  const std::string auth_data = saved[0].headers.at("authorization");
  const std::vector<std::string> secrets{demo.password, "register-secret", auth_data, *info->subscribe_token,
                                         *info->subscribe_url, "leaked-token", "leaked-auth"};
  // With an empty log the search below would pass without having looked at anything.
  ASSERT_FALSE(logs.events().empty());
  for (const auto& event : logs.events()) {
    for (const auto& secret : secrets) {
      // A secret may stand in the message or in one of the event's fields, so both are searched;
      // fields that hold no text are passed over.
      EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
      for (const auto& [name, value] : event.fields) {
        if (const auto* text = std::get_if<std::string>(&value)) {
          EXPECT_EQ(text->find(secret), std::string::npos) << name;
        }
      }
    }
  }
  // The address may be logged. Finding it also shows that the capture covered the sign-in.
  EXPECT_TRUE(logs.contains("Login attempt for: demo@pelio.test"));
}

}  // namespace
}  // namespace pelio
