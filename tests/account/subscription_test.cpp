// The subscription file commands against the stand-in panel: the download into the file and the
// runtime configuration that follows, the failures, the masked domain and the file commands.

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/account.h"
#include "api/api_state.h"
#include "api/domain_mask.h"
#include "api/response_cache.h"
#include "api/user_refresh.h"
#include "api/v2board.h"
#include "auth/credentials.h"
#include "auth/encrypted_storage.h"
#include "auth/session_generation.h"
#include "config/mihomo/runtime_config.h"
#include "kit/answer_server.h"
#include "kit/event_recorder.h"
#include "kit/temp_data_home.h"
#include "lib/dispatcher.h"
#include "panel_double.h"
#include "pelio/build_settings.h"
#include "utils/base64.h"
#include "state/app_state.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using panel_double::PanelDouble;
using panel_double::ScriptedAnswer;

// Used both to script the panel's answer to the download and to count downloads in its journal, so
// the two must name the same path.
constexpr const char* subscribe_path = "/api/v1/client/subscribe";

class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    panel_double::Options options;
    // The masking test uses the second base as the mask domain and tells by the port which of the
    // two was asked.
    options.api_bases = 2;
    auto started = PanelDouble::start(options);
    ASSERT_TRUE(started) << started.error();
    panel = std::move(*started);
    set_api_state(panel->api_bases()[0], "api/v1");
    set_panel_timeouts({std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5)});
  }
  void TearDown() override {
    // The session ends and background work runs out before the cache and the mask are cleared, so
    // that work cannot fill them again for the next test.
    ASSERT_TRUE(logout());
    stop_user_refresh_task();
    ASSERT_TRUE(Runtime::instance().wait_idle());
    response_cache().clear_all();
    clear_domain_mask();
    set_domain_mask_seams({});
    set_panel_timeouts({});
  }

  // Logs in with the panel's demo account and then empties the journal, so a test counts only the
  // requests of its own commands. A failed ASSERT here returns from this helper only; the calling
  // test runs on with the failure recorded.
  void sign_in() {
    const auto demo = panel->demo_account();
    auto info = login(demo.email, demo.password);
    ASSERT_TRUE(info) << info.error();
    panel->clear_journal();
  }
  // Runs a command without arguments. If the dispatcher gives no answer, the failure is recorded
  // and a default answer returned, so the caller needs no check of its own.
  CommandAnswer call(std::string_view name) {
    auto answer = dispatcher.invoke_and_wait(name, json::object());
    EXPECT_TRUE(answer) << name;
    return answer.value_or(CommandAnswer{});
  }
  // The message of a rejected call (the AppError's text form as a JSON string).
  static json rejected_error(const CommandAnswer& answer) {
    // The error may arrive as a JSON string that itself holds JSON. In that case the first parse
    // yields the string and the second the object with code, category and message.
    EXPECT_FALSE(answer.ok);
    auto error = json::parse(answer.text);
    if (error.is_string()) error = json::parse(error.get<std::string>());
    return error;
  }
  // For errors with code E3003 only. Refused bodies carry E5001, so their test reads
  // rejected_error directly.
  static std::string rejected_message(const CommandAnswer& answer) {
    const auto error = rejected_error(answer);
    EXPECT_EQ(error["code"], "E3003");
    return error["message"];
  }
  // Binary mode keeps CRLF as it is on disk. A missing file reads as an empty string, so this
  // alone cannot tell a missing file from an empty one.
  static std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Members are built in this order and destroyed in reverse, so the data home exists before the
  // dispatcher and its state and outlives them.
  test::TempDataHome home;
  test::EventRecorder events;
  Dispatcher dispatcher{std::make_shared<AppState>()};
  std::unique_ptr<PanelDouble> panel;
};

TEST_F(SubscriptionTest, OurUserAgentGetsTheCoreYamlAndRuntimeYamlFollows) {
  // Panels choose the format by the user agent; this part of the name is what the YAML answer
  // checked below depends on.
  EXPECT_NE(build_settings::subscription_user_agent.assemble().find("meta"), std::string::npos);
  sign_in();
  const auto answer = call("fetch_and_save_subscription");
  ASSERT_TRUE(answer.ok) << answer.text;
  const auto record = json::parse(answer.text);
  EXPECT_EQ(record["email"], panel->demo_account().email);
  ASSERT_TRUE(record["subscribe_url"].is_string());

  const auto sent = panel->journal_for(subscribe_path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.at("user-agent"), build_settings::subscription_user_agent.assemble());
  // The session's credential stays out of this request: the subscription URL carries its own token
  // in the query.
  EXPECT_FALSE(sent[0].headers.contains("authorization"));

  const auto saved = file_text(subscription_file_path());
  EXPECT_NE(saved.find("proxies:"), std::string::npos) << saved.substr(0, 200);
  EXPECT_NE(saved.find("proxy-groups:"), std::string::npos);
  // The comparison is exact: after masking to the permission bits, the mode must be 0600, so any
  // right for group or others fails the test.
  EXPECT_EQ(fs::status(subscription_file_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // No other command has run since the download, so the runtime configuration found here was
  // written by fetch_and_save_subscription itself.
  const auto runtime = runtime_config_path();
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(fs::exists(*runtime));
  EXPECT_NE(file_text(*runtime).find("proxies:"), std::string::npos);

  const auto loaded = call("load_subscription");
  ASSERT_TRUE(loaded.ok) << loaded.text;
  // The command answers the file's text as a JSON string, so it is parsed before it is compared
  // with the bytes read from disk.
  EXPECT_EQ(json::parse(loaded.text), saved);
}

TEST_F(SubscriptionTest, TheFileHoldsExactlyTheDownloadedBody) {
  struct Case {
    std::string name;
    std::string body;
    // Equals the body in every case but the one with invalid UTF-8.
    std::string stored;
  };
  const std::string crlf_yaml = "proxies: []\r\nrules:\r\n  - MATCH,DIRECT\r\n";
  // Panels differ in how they write a configuration without nodes; each is one the client reads.
  const std::string providers_only =
      "proxy-providers:\n  main:\n    type: http\n    url: https://sub.example/p.yaml\n    path: ./p.yaml\n"
      "proxy-groups:\n  - {name: Proxy, type: select, use: [main]}\nrules:\n  - MATCH,Proxy\n";
  // In the last case each broken sequence becomes one U+FFFD (EF BF BD): the lone FF gives one,
  // and the cut-off pair E4 B8 gives one, not two. The literals are split before b and c because
  // both are hex digits and would join the escape. The length 25 covers the whole text: 12 bytes
  // for the first line, 13 for the second.
  for (const Case& c : {Case{"empty", "", ""},
                        Case{"only comments", "# no nodes for you\n", "# no nodes for you\n"},
                        Case{"CRLF kept", crlf_yaml, crlf_yaml},
                        Case{"an empty mapping for the proxies", "proxies: {  }\n", "proxies: {  }\n"},
                        Case{"JSON", R"({"proxies":[],"rules":["MATCH,DIRECT"]})", R"({"proxies":[],"rules":["MATCH,DIRECT"]})"},
                        Case{"providers only", providers_only, providers_only},
                        Case{"invalid UTF-8", std::string("proxies: []\nname: a\xff" "b\xe4\xb8" "c\n", 25),
                             "proxies: []\nname: a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\n"}}) {
    SCOPED_TRACE(c.name);
    sign_in();
    // An older text is in the file first, so each body, even the empty one, has to replace it
    // completely.
    ASSERT_TRUE(save_subscription_file("older subscription"));
    // All bodies are sent as text/html and still accepted: the content decides, not the declared
    // type.
    panel->script(ScriptedAnswer{.path = subscribe_path, .status = 200, .body = c.body,
                                 .content_type = "text/html; charset=UTF-8", .times = 1});
    const auto answer = call("fetch_and_save_subscription");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(file_text(subscription_file_path()), c.stored);
    const auto loaded = call("load_subscription");
    ASSERT_TRUE(loaded.ok) << loaded.text;
    // This also settles the empty case: a missing file would load as null, while an empty file
    // loads as an empty string.
    EXPECT_EQ(json::parse(loaded.text), c.stored);
  }
}

// What a panel sends another client (share links in base64 for a user agent it does not know, a
// page in place of the answer, another program's JSON) is refused with its reason, and the saved
// subscription and the runtime configuration stay as they were.
TEST_F(SubscriptionTest, BodiesThatAreNoConfigurationAreRefusedAndTheSavedOneKept) {
  struct Case {
    std::string name;
    std::string body;
    // The start of what follows the fixed prefix in the message; further detail may come after it.
    std::string reason;
  };
  // To a YAML parser these lines are one plain text: no colon is followed by a space, so there is
  // no mapping, and no # follows a space, so there is no comment. Hence the expected reason is a
  // single text, not a syntax error.
  const std::string links =
      "vmess://eyJ2IjoiMiIsInBzIjoi6aaZ5rivIDAxIiwiYWRkIjoiaGsxLmV4YW1wbGUiLCJwb3J0IjoiNDQzIn0=\n"
      "ss://YWVzLTI1Ni1nY206cGFzcw==@jp1.example:8388#%E6%97%A5%E6%9C%AC%2001\n"
      "trojan://secret@us1.example:443?sni=us1.example#US%2001\n";
  const std::string base64 = base64_encode(links);
  // Real panels wrap nothing, but some proxies in front of them break the text into lines.
  const std::string wrapped = base64.substr(0, 76) + "\r\n" + base64.substr(76);
  // The 300 brackets are balanced, so the syntax itself is correct and only the depth can cause
  // the refusal.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  sign_in();
  const std::string good = "proxies:\n  - {name: HK 01, type: ss, server: hk1.example, port: 8388, cipher: aes-128-gcm, password: p}\n";
  // Saved directly, not through the command, so no runtime configuration exists yet. That lets the
  // loop take its absence as proof that a refused body does not lead to one.
  ASSERT_TRUE(save_subscription_file(good));
  const auto runtime = runtime_config_path();
  ASSERT_TRUE(runtime);
  // The case broken further down begins with the good configuration, so a check that looks only at
  // the start of the body would let it through.
  for (const Case& c : {Case{"share links in base64", base64, "a single text, not a configuration"},
                        Case{"base64 in lines", wrapped, "a single text, not a configuration"},
                        Case{"the share links themselves", links, "a single text, not a configuration"},
                        Case{"a web page", "<!DOCTYPE html>\n<html><head><title>Pelio</title></head>\n<body>请在客户端中打开</body></html>\n",
                             "a single text, not a configuration"},
                        Case{"another program's JSON", R"({"outbounds":[{"type":"shadowsocks","server":"hk1.example"}]})",
                             "a document with neither proxies nor proxy-providers"},
                        Case{"a list", "- MATCH,DIRECT\n", "a list, not a configuration"},
                        Case{"broken further down", good + "rules:\n  - [MATCH,\n", "not YAML"},
                        Case{"nested too deep", "proxies: " + deep + "\n", "not YAML"},
                        Case{"null", "null\n", "a single text, not a configuration"}}) {
    SCOPED_TRACE(c.name);
    panel->script(ScriptedAnswer{.path = subscribe_path, .status = 200, .body = c.body,
                                 .content_type = "text/html; charset=UTF-8", .times = 1});
    const auto error = rejected_error(call("fetch_and_save_subscription"));
    EXPECT_EQ(error["code"], "E5001");
    EXPECT_EQ(error["category"], "config");
    const std::string message = error["message"];
    // Only the beginning is compared, as the parser's own detail may follow the reason.
    EXPECT_TRUE(message.starts_with("订阅内容无法读取: " + c.reason)) << message;
    EXPECT_EQ(file_text(subscription_file_path()), good);
    EXPECT_FALSE(fs::exists(*runtime));
  }
}

TEST_F(SubscriptionTest, FailedDownloadsLeaveTheFileAndRuntimeYamlAlone) {
  struct Case {
    int status;
    std::string text;
  };
  sign_in();
  ASSERT_TRUE(save_subscription_file("proxies: []\n"));
  const auto runtime = runtime_config_path();
  ASSERT_TRUE(runtime);
  // The status line is part of the message the user sees. 599 has no standard phrase, so a
  // placeholder stands in its place.
  for (const Case& c : {Case{404, "下载订阅失败: HTTP 404 Not Found"},
                        Case{503, "下载订阅失败: HTTP 503 Service Unavailable"},
                        Case{599, "下载订阅失败: HTTP 599 <unknown status code>"}}) {
    panel->script(ScriptedAnswer{.path = subscribe_path, .status = c.status, .body = "<html>gone</html>",
                                 .content_type = "text/html", .times = 1});
    EXPECT_EQ(rejected_message(call("fetch_and_save_subscription")), c.text);
    EXPECT_EQ(file_text(subscription_file_path()), "proxies: []\n");
    EXPECT_FALSE(fs::exists(*runtime));
  }
}

TEST_F(SubscriptionTest, SessionAndSubscriptionUrlFailures) {
  // No session: nothing is asked of the panel.
  ASSERT_TRUE(logout());
  EXPECT_EQ(rejected_message(call("fetch_and_save_subscription")), "未登录");
  // The panel was started for this test and nobody has signed in yet, so an empty journal shows
  // that neither the logout nor the command sent a request.
  EXPECT_TRUE(panel->journal().empty());

  sign_in();
  // The two values fail at different steps: null counts as no link at all, while an empty string
  // is taken as a link and fails as a download. Neither may reach the subscribe path.
  for (const auto& [subscribe_url, text] :
       std::vector<std::pair<json, std::string>>{{nullptr, "订阅链接不可用"}, {"", "下载订阅失败: "}}) {
    auto data = json{{"plan_id", 1}, {"token", "t"}, {"expired_at", nullptr}, {"u", 0}, {"d", 0},
                     {"transfer_enable", 1}, {"email", "demo@pelio.test"}, {"uuid", "u"}, {"plan", nullptr},
                     {"subscribe_url", subscribe_url}, {"reset_day", nullptr}};
    // Replaces the panel's own answer once, which puts subscribe_url under the test's control; the
    // other fields complete the record.
    panel->script(ScriptedAnswer{.path = "/api/v1/user/getSubscribe", .status = 200,
                                 .body = json{{"data", data}}.dump(), .times = 1});
    const auto message = rejected_message(call("fetch_and_save_subscription"));
    EXPECT_TRUE(message.starts_with(text)) << message;
    EXPECT_TRUE(panel->journal_for(subscribe_path).empty());
  }
  EXPECT_FALSE(fs::exists(subscription_file_path()));
}

TEST_F(SubscriptionTest, MaskingRebasesTheUrlOntoTheMaskDomain) {
  sign_in();
  // The lookup is answered here, so the made-up mask host leads to this machine without a real DNS
  // query.
  set_domain_mask_seams({.clock = nullptr, .lookup = [](const std::string&) {
                           return TextResult<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
                         }});
  const std::string mask_base = panel->api_bases()[1];
  ASSERT_TRUE(enable_domain_mask(CustDomain{.status = true, .ip_domain = "mask-ip.pelio.test", .domain = mask_base},
                                 mask_base, std::nullopt));
  const auto answer = call("fetch_and_save_subscription");
  ASSERT_TRUE(answer.ok) << answer.text;
  const auto subscribe_url = json::parse(answer.text)["subscribe_url"].get<std::string>();
  // Takes the query from the URL in the answer, to compare it with what the panel received.
  // Without a token in the URL, substr throws and the test fails.
  const auto token = subscribe_url.substr(subscribe_url.find("?token="));
  const auto sent = panel->journal_for(subscribe_path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].port, panel->api_port(1));
  // Together with the port this shows that only the origin was exchanged: path and token arrive
  // unchanged.
  EXPECT_EQ(sent[0].target, std::string(subscribe_path) + token);

  // A mask domain that is no absolute URL leaves the panel's URL as it is.
  panel->clear_journal();
  ASSERT_TRUE(enable_domain_mask(CustDomain{.status = true, .ip_domain = "mask-ip.pelio.test", .domain = "mask.pelio.test"},
                                 mask_base, std::nullopt));
  ASSERT_TRUE(call("fetch_and_save_subscription").ok);
  const auto direct = panel->journal_for(subscribe_path);
  ASSERT_EQ(direct.size(), 1u);
  // Back on the port of the first base, the one SetUp made the active address.
  EXPECT_EQ(direct[0].port, panel->api_port(0));
}

// The previous account's download is slow: the user signs out while it runs (and, in the second
// case, signs in again and gets the new account's subscription) before it finishes.
TEST_F(SubscriptionTest, ADownloadThatOutlivesItsSessionWritesNothing) {
  const std::string old_subscription =
      "proxies:\n  - {name: old-account-node, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: old-secret}\n";
  const auto runtime = runtime_config_path();
  ASSERT_TRUE(runtime);
  for (const bool signed_in_again : {false, true}) {
    SCOPED_TRACE(signed_in_again ? "finished after the next sign-in" : "finished while signed out");
    test::AnswerServer old_server;
    // The answer is held until release(), which keeps the download running for as long as the test
    // needs.
    old_server.set("/old-account", test::Answer{.body = old_subscription, .content_type = "text/yaml", .hold = true});
    sign_in();
    auto data = json{{"plan_id", 1}, {"token", "t"}, {"expired_at", nullptr}, {"u", 0}, {"d", 0},
                     {"transfer_enable", 1}, {"email", "demo@pelio.test"}, {"uuid", "u"}, {"plan", nullptr},
                     {"subscribe_url", old_server.url("/old-account")}, {"reset_day", nullptr}};
    panel->script(ScriptedAnswer{.path = "/api/v1/user/getSubscribe", .status = 200,
                                 .body = json{{"data", data}}.dump(), .times = 1});
    // The call blocks until the held download ends, so it runs on a thread of its own while the
    // test signs out.
    auto late = std::async(std::launch::async, [this] {
      return dispatcher.invoke_and_wait("fetch_and_save_subscription", json::object());
    });
    // The logout must not come before the download has begun; otherwise the command could fail as
    // not signed in and never reach the case under test.
    ASSERT_TRUE(old_server.wait_requests("/old-account", 1));
    ASSERT_TRUE(logout());

    std::optional<std::string> own_subscription;
    std::optional<std::string> own_runtime;
    if (signed_in_again) {
      // The scripted getSubscribe answer was good for one use, so this fetch gets the panel's own
      // URL and does not wait on the held server.
      sign_in();
      ASSERT_TRUE(call("fetch_and_save_subscription").ok);
      own_subscription = file_text(subscription_file_path());
      own_runtime = file_text(*runtime);
      ASSERT_EQ(own_subscription->find("old-account-node"), std::string::npos);
    }
    // Released only after the new account's files were read, so the late download ends with those
    // files already in place and any write by it would show below.
    old_server.release();
    const auto answer = late.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(rejected_message(*answer), "会话已结束，订阅未保存");
    if (own_subscription) {
      EXPECT_EQ(file_text(subscription_file_path()), *own_subscription);
      EXPECT_EQ(file_text(*runtime), *own_runtime);
    } else {
      EXPECT_FALSE(fs::exists(subscription_file_path()));
      EXPECT_FALSE(fs::exists(*runtime));
    }
    ASSERT_TRUE(logout());
    (void)remove_subscription_file();
    // The next round expects to start without either file. Removing one that does not exist is no
    // error here.
    fs::remove(*runtime);
  }
}

// A runtime configuration made for a session that has ended meanwhile is not written.
TEST_F(SubscriptionTest, TheRuntimeConfigurationOfAnEndedSessionIsNotWritten) {
  sign_in();
  ASSERT_TRUE(save_subscription_file("proxies: []\nrules:\n  - MATCH,DIRECT\n"));
  const auto runtime = runtime_config_path();
  ASSERT_TRUE(runtime);
  // Taken before the logout, which makes it stand for a session that is no longer the current one.
  const auto ended = current_session_generation();
  ASSERT_TRUE(logout());
  const auto refused = generate_runtime_config(ended);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message_text(), "Failed to write runtime config: the session it was made for has ended");
  EXPECT_FALSE(fs::exists(*runtime));
  // The session in force writes it.
  ASSERT_TRUE(generate_runtime_config(current_session_generation()));
  EXPECT_TRUE(fs::exists(*runtime));
}

TEST_F(SubscriptionTest, PathExistenceAndRemoval) {
  const auto path = subscription_file_path();
  const auto shown = call("get_subscription_path");
  ASSERT_TRUE(shown.ok);
  EXPECT_EQ(json::parse(shown.text), path.string());

  // A missing file is an ordinary state for all three commands: false, null and a successful
  // delete, with no error.
  EXPECT_EQ(call("check_subscription_exists").text, "false");
  EXPECT_EQ(call("load_subscription").text, "null");
  EXPECT_EQ(call("delete_subscription_file").text, "null");

  ASSERT_TRUE(save_subscription_file("proxies: []\n"));
  EXPECT_EQ(call("check_subscription_exists").text, "true");
  EXPECT_EQ(call("delete_subscription_file").text, "null");
  EXPECT_FALSE(fs::exists(path));

  // A folder at the path (even an empty one) counts as present and is never removed.
  fs::create_directories(path);
  EXPECT_EQ(call("check_subscription_exists").text, "true");
  const auto refused = call("delete_subscription_file");
  // The helper also checks that the refusal carries E3003; the system's reason follows the prefix.
  EXPECT_TRUE(rejected_message(refused).starts_with("删除订阅失败: ")) << refused.text;
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
}  // namespace pelio
