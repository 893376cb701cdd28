#include <gtest/gtest.h>

#include "api/api_test_kit.h"
#include <nlohmann/json.hpp>

#include "api/api_state.h"
#include "api/best_api.h"
#include "api/domain_mask.h"
#include "api/hidden_settings.h"
#include "api/oss.h"
#include "api/oss_init.h"
#include "kit/answer_server.h"
#include "kit/fake_clock.h"
#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "kit/test_tls.h"
#include "state/file.h"
#include "utils/base64.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;


std::string guest_path(std::string_view api_path = "api/v1") { return "/" + std::string(api_path) + probe_path(); }

test::Answer guest_answer(std::string data_json, std::chrono::milliseconds delay = 0ms) {
  return {200, R"({"status":"success","data":)" + data_json + "}", "application/json", delay};
}

class BackendInit : public ::testing::Test {
 protected:
  void SetUp() override {
    set_oss_clock(&clock_);
    reset_api_state_for_tests();
    clear_domain_mask();
    ASSERT_TRUE(clear_oss_cache());
    ASSERT_TRUE(set_app_data_value("best_api", ""));
  }
  void TearDown() override {
    set_oss_links_for_tests(std::nullopt);
    set_oss_clock(nullptr);
    clear_domain_mask();
  }
  // The object storage answers `config_json` at /oss.
  void publish(const std::string& config_json) {
    storage_.set("/oss", {200, base64_encode(config_json)});
    auto sealed = seal_oss_links({storage_.url("/oss")}, test::seal_key, test::seal_nonce);
    set_oss_links_for_tests(OssLinkSource{sealed.value(), test::seal_key, test::seal_nonce});
  }
  static std::string base(const test::AnswerServer& server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

  test::TempDataHome home_;
  test::FakeClock clock_;
  test::AnswerServer storage_;
};

TEST_F(BackendInit, AnswersThirteenKeysInOrderFromTheFastestOfThreeBases) {
  test::AnswerServer slow, fast, middle;
  slow.set("/sub" + guest_path(), guest_answer(R"({"is_email_verify":0,"app_url":"slow"})", 400ms));
  fast.set("/sub" + guest_path(), guest_answer(R"({"is_email_verify":-1,"is_invite_force":"2","app_url":"fast",)"
                                      R"("app_description":"面板","email_whitelist_suffix":["gmail.com",5,"qq.com"]})",
                                      20ms));
  middle.set(guest_path(), guest_answer(R"({"is_email_verify":0,"app_url":"middle"})", 200ms));
  publish(R"({"domain":[")" + base(slow) + R"(/sub/",")" + base(fast) + R"(/sub/",")" + base(middle) +
          R"("],"crisp_id":"crisp","invite_code":"INV","notes":"n","download":"d",)"
          R"("version":{"windows":"1.3.0"},"ui_control":{},"app_name_note":"x","cust_domain":{"status":false}})");
  test::LogCapture logs;
  auto answer = initialize_oss_config();
  ASSERT_TRUE(answer) << answer.error().message_text();
  EXPECT_EQ(answer->dump(),
            R"({"bestApi":")" + base(fast) + R"(","apiPath":"api/v1","crispId":"crisp","inviteCode":"INV",)"
            R"("isEmailVerify":true,"isInviteForce":true,"emailWhitelistSuffix":["gmail.com","qq.com"],)"
            R"("appDescription":"面板","appUrl":"fast",)"
            R"("version":{"windows":"1.3.0","macos":null,"android":null,"ios":null},"download":"d","notes":"n",)"
            R"("uiControl":{"showSupport":true,"showGiftCard":true}})");
  EXPECT_EQ(read_api_state(), (ApiState{base(fast), "api/v1"}));
  EXPECT_EQ(get_app_data_value("best_api"), base(fast));
  // Every base was tested once with the panel's User-Agent; the winner's answer was reused, and
  // the winner's base lost its path.
  EXPECT_EQ(slow.requests("/sub" + guest_path()), 1u);
  EXPECT_EQ(fast.requests("/sub" + guest_path()), 1u);
  EXPECT_EQ(middle.requests(guest_path()), 1u);
  EXPECT_EQ(fast.last_user_agent("/sub" + guest_path()), panel_user_agent());
  EXPECT_TRUE(logs.contains("Fastest domain: http://127.0.0.1/... ("));
  EXPECT_EQ(storage_.last_user_agent("/oss"), "Pelio/1.0");
}

TEST_F(BackendInit, MissingOptionalFieldsAnswerNullAndAnEmptySuffixList) {
  test::AnswerServer panel;
  panel.set(guest_path("panel/api"), guest_answer(R"({"email_whitelist_suffix":0})"));
  publish(R"({"domain":[")" + base(panel) + R"(/"],"api_path":"panel/api"})");
  auto answer = initialize_oss_config();
  ASSERT_TRUE(answer) << answer.error().message_text();
  // A single domain is kept exactly as listed and fetched directly.
  EXPECT_EQ(answer->dump(), R"({"bestApi":")" + base(panel) +
                                R"(/","apiPath":"panel/api","crispId":null,"inviteCode":null,"isEmailVerify":false,)"
                                R"("isInviteForce":false,"emailWhitelistSuffix":[],"appDescription":null,"appUrl":null,)"
                                R"("version":null,"download":null,"notes":null,"uiControl":null})");
}

TEST_F(BackendInit, AllLinksFailingIsEOssInitAndLeavesTheActiveBackend) {
  set_api_state("http://127.0.0.1:1", "api/v1");
  storage_.set("/oss", {404, "gone"});
  auto sealed = seal_oss_links({storage_.url("/oss")}, test::seal_key, test::seal_nonce);
  set_oss_links_for_tests(OssLinkSource{sealed.value(), test::seal_key, test::seal_nonce});
  test::LogCapture logs;
  auto answer = initialize_oss_config();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), "E3003");
  EXPECT_EQ(answer.error().message_text(), "E_OSS_INIT");
  EXPECT_TRUE(logs.contains("OSS init failed: "));
  EXPECT_EQ(read_api_state(), (ApiState{"http://127.0.0.1:1", "api/v1"}));
}

TEST_F(BackendInit, CachedChoiceSendsNoRequestAndAFailingGuestConfigIsEV2bConfig) {
  test::AnswerServer a, b;
  a.set(guest_path(), guest_answer("{}", 150ms));
  b.set(guest_path(), guest_answer("{}"));
  publish(R"({"domain":[")" + base(a) + R"(",")" + base(b) + R"("]})");
  ASSERT_TRUE(initialize_oss_config());
  ASSERT_EQ(read_api_state()->best_api, base(b));
  reset_api_state_for_tests();

  // Fresh at 300 s: the selection answers from the cache without any request.
  clock_.advance(300s);
  auto client = build_oss_client().value();
  auto selection = select_best_api(client);
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->best_api, base(b));
  EXPECT_FALSE(selection->v2b);
  EXPECT_EQ(storage_.requests("/oss"), 1u);
  EXPECT_EQ(a.requests(guest_path()) + b.requests(guest_path()), 2u);
  EXPECT_EQ(read_api_state(), (ApiState{base(b), "api/v1"}));

  // The guest configuration now fails everywhere: the links were read 300 s ago, so they are
  // read again; no base they list answers, and the base stays active.
  reset_api_state_for_tests();
  a.set(guest_path(), {502, "<html>bad gateway</html>", "text/html"});
  b.set(guest_path(), {502, "<html>bad gateway</html>", "text/html"});
  test::LogCapture logs;
  auto answer = initialize_oss_config();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message_text(), "E_OSS_INIT");
  EXPECT_TRUE(answer.error().details().value_or("").starts_with("no panel address of the configuration answered"))
      << answer.error().details().value_or("(none)");
  EXPECT_EQ(storage_.requests("/oss"), 2u);
  EXPECT_EQ(read_api_state(), (ApiState{base(b), "api/v1"}));
  EXPECT_TRUE(logs.contains("[V2bConfig] HTTP error: 502 Bad Gateway, content-type=Some(\"text/html"));
  EXPECT_TRUE(logs.contains("V2B config failed: "));

  // A second later the domains of the configuration read then are tested again.
  clock_.advance(1s);
  b.set(guest_path(), guest_answer("{}"));
  ASSERT_TRUE(initialize_oss_config());
  EXPECT_EQ(storage_.requests("/oss"), 2u);

  // Within 10 s of that read, the failing guest configuration of the cached choice is
  // E_V2B_CONFIG and the links are not read again.
  clock_.advance(1s);
  b.set(guest_path(), {502, "<html>bad gateway</html>", "text/html"});
  answer = initialize_oss_config();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message_text(), "E_V2B_CONFIG");
  EXPECT_EQ(storage_.requests("/oss"), 2u);
}

// The panel moves: its old address stops answering and the same link now names a new one. A
// retry reads the link again at once when the last read is 10 s old or more, never sooner; a
// panel call that cannot connect does the same in the background.
TEST_F(BackendInit, APanelThatMovedIsFoundAgainThroughTheSameLinks) {
  auto old_panel = std::make_unique<test::AnswerServer>();
  old_panel->set(guest_path(), guest_answer(R"({"app_url":"old"})"));
  const std::string old_base = base(*old_panel);
  publish(R"({"domain":[")" + old_base + R"("]})");
  ASSERT_TRUE(initialize_oss_config());
  ASSERT_EQ(storage_.requests("/oss"), 1u);

  // Stopped, and a new panel behind the same link; the cached copy is still fresh.
  old_panel.reset();
  test::AnswerServer new_panel;
  new_panel.set(guest_path(), guest_answer(R"({"app_url":"new"})"));
  storage_.set("/oss", {200, base64_encode(R"({"domain":[")" + base(new_panel) + R"("]})")});

  struct Step {
    std::chrono::seconds after;  // since the last read of the link
    bool reads_again;
  };
  // 5 s after the first read: too soon. 10 s: read, the new panel answers.
  for (const Step step : {Step{5s, false}, Step{5s, true}}) {
    SCOPED_TRACE(step.after.count());
    clock_.advance(step.after);
    const auto before = storage_.requests("/oss");
    auto answer = initialize_oss_config();
    EXPECT_EQ(storage_.requests("/oss"), before + (step.reads_again ? 1u : 0u));
    if (step.reads_again) {
      ASSERT_TRUE(answer) << answer.error().message_text();
      EXPECT_EQ((*answer)["bestApi"], base(new_panel));
      EXPECT_EQ((*answer)["appUrl"], "new");
      EXPECT_EQ(read_api_state(), (ApiState{base(new_panel), "api/v1"}));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message_text(), "E_V2B_CONFIG");
      EXPECT_EQ(read_api_state(), (ApiState{old_base, "api/v1"}));
    }
  }

  // It moves once more; this time a signed-in call finds the old address dead. Its failure
  // reads the link in the background (once, however many calls fail) and the next call goes to
  // the new address.
  test::AnswerServer third;
  third.set(guest_path(), guest_answer("{}"));
  storage_.set("/oss", {200, base64_encode(R"({"domain":[")" + base(third) + R"("]})")});
  clock_.advance(10s);
  note_panel_unreachable();
  note_panel_unreachable();
  ASSERT_TRUE(Runtime::instance().wait_idle());
  EXPECT_EQ(storage_.requests("/oss"), 3u);
  EXPECT_EQ(read_api_state(), (ApiState{base(third), "api/v1"}));
  EXPECT_EQ(get_app_data_value("best_api"), base(third));
  // Right after that read, another failure reads nothing.
  note_panel_unreachable();
  ASSERT_TRUE(Runtime::instance().wait_idle());
  EXPECT_EQ(storage_.requests("/oss"), 3u);
}

// The panel fails for a moment while the links are down too: the re-read that this sets off fails,
// and what was cached stays, so the next start finds the panel at its old address once it is
// back (the cached copy is still fresh). Set off by a retry and by a failed panel call.
TEST_F(BackendInit, AFailedRereadKeepsTheCachedConfigurationAndChoice) {
  for (const bool from_panel_call : {false, true}) {
    SCOPED_TRACE(from_panel_call ? "failed panel call" : "retry");
    ASSERT_TRUE(clear_oss_cache());
    ASSERT_TRUE(set_app_data_value("best_api", ""));
    reset_api_state_for_tests();
    test::AnswerServer panel;
    panel.set(guest_path(), guest_answer(R"({"app_url":"old"})"));
    publish(R"({"domain":[")" + base(panel) + R"("]})");
    ASSERT_TRUE(initialize_oss_config());
    const auto reads = storage_.requests("/oss");
    const auto cached_config = get_app_data_value("oss_config");
    ASSERT_TRUE(cached_config && !cached_config->empty());

    clock_.advance(10s);
    storage_.set("/oss", {503, "down"});
    panel.set(guest_path(), {502, "<html>bad gateway</html>", "text/html"});
    if (from_panel_call) {
      note_panel_unreachable();
      ASSERT_TRUE(Runtime::instance().wait_idle());
    } else {
      auto answer = initialize_oss_config();
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message_text(), "E_OSS_INIT");
    }
    EXPECT_EQ(storage_.requests("/oss"), reads + 1);  // the re-read happened, and failed
    EXPECT_EQ(get_app_data_value("oss_config"), cached_config);
    EXPECT_EQ(get_app_data_value("best_api"), base(panel));

    // Back at its old address, links still down: the next start succeeds on what was cached.
    panel.set(guest_path(), guest_answer(R"({"app_url":"back"})"));
    clock_.advance(1s);
    reset_api_state_for_tests();
    auto answer = initialize_oss_config();
    ASSERT_TRUE(answer) << answer.error().message_text() << " " << answer.error().details().value_or("");
    EXPECT_EQ((*answer)["bestApi"], base(panel));
    EXPECT_EQ((*answer)["appUrl"], "back");
    EXPECT_EQ(storage_.requests("/oss"), reads + 1);
    clock_.advance(10s);  // the next case's re-read is not held back by this one's
  }
}

// A re-read that finds the links naming other addresses drops the old choice even when none of
// the new addresses answers yet: the next start tries the new configuration, not the dead base.
TEST_F(BackendInit, ARereadThatFindsOtherAddressesDropsTheOldChoice) {
  auto old_panel = std::make_unique<test::AnswerServer>();
  old_panel->set(guest_path(), guest_answer("{}"));
  const std::string old_base = base(*old_panel);
  publish(R"({"domain":[")" + old_base + R"("]})");
  ASSERT_TRUE(initialize_oss_config());
  old_panel.reset();
  storage_.set("/oss", {200, base64_encode(R"({"domain":["http://127.0.0.1:1"]})")});
  clock_.advance(10s);
  ASSERT_FALSE(initialize_oss_config());
  EXPECT_NE(get_app_data_value("best_api"), old_base);
  EXPECT_NE(get_app_data_value("oss_config").value_or("").find("127.0.0.1:1"), std::string::npos);
}

// Before any backend was chosen a failing call reads nothing: the start-up's own initialisation
// does that.
TEST_F(BackendInit, AFailedCallBeforeAnyBackendReadsNoLinks) {
  publish(R"({"domain":["http://127.0.0.1:1"]})");
  note_panel_unreachable();
  ASSERT_TRUE(Runtime::instance().wait_idle());
  EXPECT_EQ(storage_.requests("/oss"), 0u);
}

// Every link failing: the start-up failure says how many links were asked.
TEST_F(BackendInit, NoLinkAnsweringNamesTheCountOfLinks) {
  test::AnswerServer other;
  other.set("/bad", {200, "not base64 of a configuration"});
  storage_.set("/oss", {404, "gone"});
  auto sealed = seal_oss_links({storage_.url("/oss"), other.url("/bad"), "http://127.0.0.1:1/none"}, test::seal_key,
                               test::seal_nonce);
  set_oss_links_for_tests(OssLinkSource{sealed.value(), test::seal_key, test::seal_nonce});
  auto answer = initialize_oss_config();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message_text(), "E_OSS_INIT");
  EXPECT_EQ(answer.error().details(), "none of the 3 configuration links answered");
  // The read just happened: no second one.
  EXPECT_EQ(storage_.requests("/oss"), 1u);
}

TEST_F(BackendInit, AllTestsFailingFallsBackToTheFirstDomainElseE4008) {
  test::AnswerServer a, b;
  a.set_sequence("/x" + guest_path(), {{500, "{}"}, guest_answer(R"({"app_url":"first"})")});
  b.set(guest_path(), {200, "not json"});
  publish(R"({"domain":[")" + base(a) + R"(/x/",")" + base(b) + R"("]})");
  test::LogCapture logs;
  auto selection = select_best_api(build_oss_client().value());
  ASSERT_TRUE(selection) << selection.error().message_text();
  EXPECT_EQ(selection->best_api, base(a) + "/x/");
  EXPECT_EQ(selection->v2b->app_url, "first");
  EXPECT_TRUE(logs.contains("All domain tests failed, using first domain"));

  ASSERT_TRUE(clear_oss_cache());
  a.set("/x" + guest_path(), {500, "{}"});
  selection = select_best_api(build_oss_client().value());
  ASSERT_FALSE(selection);
  EXPECT_EQ(selection.error().code(), "E4008");
}

TEST_F(BackendInit, EmptyDomainListIsE5001) {
  publish(R"({"domain":["x"]})");
  // decode_oss_payload refuses an empty list, so the cache is the only way to get one.
  ASSERT_TRUE(set_app_data_value("oss_config", R"({"domain":[]})"));
  ASSERT_TRUE(set_app_data_value("oss_cache_time", "2025-01-31T08:15:42+00:00"));
  auto selection = select_best_api(build_oss_client().value());
  ASSERT_FALSE(selection);
  EXPECT_EQ(selection.error().message_text(), "Empty domain list");
}

TEST_F(BackendInit, CustomDomainIsReachedThroughTheMaskOverHttps) {
  test::TempDir dir;
  const auto tls = test::make_test_tls(dir.path(), {"panel.pelio.test"});
  test::AnswerServer masked(tls);
  masked.set(guest_path(), guest_answer(R"({"app_url":"masked"})"));
  test::AnswerServer plain;
  plain.set(guest_path(), guest_answer(R"({"app_url":"plain"})"));
  test::ScopedEnv ca("PELIO_TEST_CA_FILE", tls.ca_file);
  const std::string custom = "https://panel.pelio.test:" + std::to_string(masked.port());
  publish(R"({"domain":[")" + base(plain) + R"("],"cust_domain":{"status":1,"ip_domain":"127.0.0.1","domain":")" +
          custom + R"(//"}})");
  auto answer = initialize_oss_config();
  ASSERT_TRUE(answer) << answer.error().message_text();
  EXPECT_EQ((*answer)["bestApi"], custom);
  EXPECT_EQ((*answer)["appUrl"], "masked");
  EXPECT_EQ(plain.requests(guest_path()), 0u);
  ASSERT_TRUE(current_domain_mask());
  EXPECT_EQ(current_domain_mask()->host_override, "panel.pelio.test:" + std::to_string(masked.port()));
}

TEST_F(BackendInit, CustomDomainWithAWrongCertificateFallsBackToTheDomains) {
  test::TempDir dir;
  const auto tls = test::make_test_tls(dir.path(), {"someone-else.pelio.test"});
  test::AnswerServer masked(tls);
  masked.set(guest_path(), guest_answer("{}"));
  test::AnswerServer plain;
  plain.set(guest_path(), guest_answer(R"({"app_url":"plain"})"));
  test::ScopedEnv ca("PELIO_TEST_CA_FILE", tls.ca_file);
  publish(R"({"domain":[")" + base(plain) + R"("],"cust_domain":{"status":true,"ip_domain":"127.0.0.1",)"
          R"("domain":"https://panel.pelio.test:)" + std::to_string(masked.port()) + R"("}})");
  test::LogCapture logs;
  auto answer = initialize_oss_config();
  ASSERT_TRUE(answer) << answer.error().message_text();
  EXPECT_EQ((*answer)["bestApi"], base(plain));
  EXPECT_EQ(masked.requests(guest_path()), 0u);
  EXPECT_TRUE(logs.contains("cust_domain failed, fallback to normal domains: "));
  EXPECT_FALSE(current_domain_mask());
}

TEST_F(BackendInit, CustomDomainWithBlankIpDomainWarnsAndTestsTheDomains) {
  test::AnswerServer plain;
  plain.set(guest_path(), guest_answer("{}"));
  publish(R"({"domain":[")" + base(plain) + R"("],"cust_domain":{"status":true,"ip_domain":"","domain":"https://x"}})");
  test::LogCapture logs;
  auto selection = select_best_api(build_oss_client().value());
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->best_api, base(plain));
  EXPECT_EQ(logs.count(LogLevel::Warn, "Failed to set domain mask config: Invalid cust_domain: empty domain/ip_domain"), 1u);
}

TEST(ApiStateSlot, AbsentUntilStoredThenTheLatestPair) {
  reset_api_state_for_tests();
  EXPECT_FALSE(read_api_state());
  set_api_state("", "");
  EXPECT_EQ(read_api_state(), (ApiState{"", ""}));
  set_api_state("https://a", "api/v1");
  set_api_state("https://b", "v2");
  EXPECT_EQ(read_api_state(), (ApiState{"https://b", "v2"}));
}

TEST(V2bConfigRead, FieldTable) {
  const auto read = [](std::string_view body) { return parse_v2b_envelope(body); };
  auto config = read(R"({"data":{"is_email_verify":"1","is_invite_force":"+7","is_recaptcha":1.5,)"
                     R"("email_whitelist_suffix":["a.com",1,"b.com"],"app_url":"x","app_url":"y","logo":null}})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->is_email_verify, 1);
  EXPECT_EQ(config->is_invite_force, 7);
  EXPECT_EQ(config->is_recaptcha, 0);
  EXPECT_EQ(config->email_whitelist_suffix, (std::vector<std::string>{"a.com", "b.com"}));
  EXPECT_EQ(config->app_url, "y");
  EXPECT_FALSE(config->logo);
  EXPECT_EQ(read(R"({"data":{"is_email_verify":"1.0"}})")->is_email_verify, 0);
  EXPECT_EQ(read(R"({"data":{"is_email_verify":true}})")->is_email_verify, 0);
  EXPECT_EQ(read(R"({"data":{"is_email_verify":-3}})")->is_email_verify, -3);
  EXPECT_TRUE(read(R"({"data":{"email_whitelist_suffix":"a.com"}})")->email_whitelist_suffix.empty());
  EXPECT_FALSE(read(R"({"data":{"logo":5}})"));
  EXPECT_FALSE(read(R"({"is_email_verify":1})"));  // no envelope
  EXPECT_FALSE(read(R"({"data":[1]})"));
  EXPECT_FALSE(read("not json"));
}

TEST_F(BackendInit, DirectFetchTakesTheWholeBodyWithoutEnvelopeAndReportsFailures) {
  test::AnswerServer panel;
  auto client = build_masked_client(5s, panel_user_agent()).value();
  panel.set(guest_path(), {200, R"({"app_url":"bare"})", "application/json"});
  auto bare = fetch_v2b_config_direct(client, base(panel) + "///", "api/v1");
  ASSERT_TRUE(bare) << bare.error().message_text();
  EXPECT_EQ(bare->app_url, "bare");

  test::LogCapture logs;
  panel.set(guest_path(), {200, R"({"data":5,"z":1,"a":2})", "application/json"});
  auto other = fetch_v2b_config_direct(client, base(panel), "api/v1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), "E5001");
  EXPECT_TRUE(other.error().message_text().starts_with("Failed to parse V2bConfig: "));
  EXPECT_TRUE(logs.contains("data_type=other, body_keys=Some([\"a\", \"data\", \"z\"])"));

  panel.set(guest_path(), {204, ""});
  auto empty = fetch_v2b_config_direct(client, base(panel), "api/v1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), "E4003");
  EXPECT_TRUE(logs.contains("[V2bConfig] JSON parse failed: "));

  auto missing = fetch_v2b_config_direct(client, base(panel), "wrong/path");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "E4003");
  EXPECT_EQ(missing.error().first(), "HTTP error: 404 Not Found");
}


// The tests of the API bases follow a redirect only on the base's own origin: a base that sends
// them to another port of this machine (a local service answering there) is not taken for the
// panel, whether one base is listed (fetched directly) or several (raced), and nothing is asked
// of that port.
TEST_F(BackendInit, ABaseRedirectingElsewhereIsNotThePanelAndTheOtherPortIsNeverAsked) {
  test::AnswerServer elsewhere;
  elsewhere.set(guest_path(), guest_answer(R"({"app_url":"elsewhere"})"));
  for (const int bases : {1, 2}) {
    SCOPED_TRACE(bases);
    ASSERT_TRUE(clear_oss_cache());
    test::AnswerServer a, b;
    test::Answer away{302, "", "text/plain"};
    away.location = base(elsewhere) + guest_path();
    a.set(guest_path(), away);
    b.set(guest_path(), away);
    publish(bases == 1 ? R"({"domain":[")" + base(a) + R"("]})"
                       : R"({"domain":[")" + base(a) + R"(",")" + base(b) + R"("]})");
    auto selection = select_best_api(build_oss_client().value());
    ASSERT_FALSE(selection) << selection->best_api;
    EXPECT_GE(a.requests(guest_path()), 1u);
  }
  EXPECT_EQ(elsewhere.requests(guest_path()), 0u);
}

}  // namespace
}  // namespace pelio
