#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kit/http_client.h"
#include "kit/temp_data_home.h"
#include "lib/dispatcher.h"
#include "shell/bridge_fixture.h"
#include "shell/bridge_server.h"
#include "shell/plugin.h"
#include "shell/system_effects.h"
#include "shell/app_context.h"
#include "shell/system_plugins.h"
#include "state/app_state.h"
#include "utils/app_handle.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;
using test::http_request;

constexpr const char* token = "test-bridge-token";

class BridgeTest : public test::BridgeFixture {
 protected:
  BridgeTest() : BridgeFixture(token) {}

  test::HttpReply invoke(const std::string& body, std::map<std::string, std::string> headers = {{"X-Pelio-Token", token}}) {
    return http_request(port_, "POST", "/__bridge/invoke", body, headers);
  }

};

TEST_F(BridgeTest, InvokesACommandWithTheToken) {
  auto reply = invoke(R"({"cmd":"get_version","args":{}})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":"1.2.0"})");
  EXPECT_EQ(bridge_->url(), "http://127.0.0.1:" + std::to_string(port_) + "/");
}

TEST_F(BridgeTest, RefusesRequestsThatAreNotOurs) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  // The pages' files are served without the token, to the bridge's own host and origin only;
  // every /__bridge/ route and every other method needs the token in its header.
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    int page_status;
  };
  const Case cases[] = {
      {"no token", {}, 200},
      {"wrong token", {{"X-Pelio-Token", "nope"}}, 200},
      {"token prefix", {{"X-Pelio-Token", "test-bridge"}}, 200},
      {"the token in a cookie", {{"Cookie", std::string("pelio_token=") + token}}, 200},
      {"foreign origin", {{"X-Pelio-Token", token}, {"Origin", "http://evil.example"}}, 403},
      {"origin on another port", {{"X-Pelio-Token", token}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"foreign host", {{"X-Pelio-Token", token}, {"Host", "evil.example:" + std::to_string(port_)}}, 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(R"({"cmd":"get_version"})", c.headers).status, 403) << c.what;
    EXPECT_EQ(http_request(port_, "GET", "/__bridge/events", {}, c.headers).status, 403) << c.what;
    EXPECT_EQ(http_request(port_, "POST", "/index.html", "{}", c.headers).status, 403) << c.what;
    EXPECT_EQ(http_request(port_, "GET", "/", {}, c.headers).status, c.page_status) << c.what;
  }
  // The own origin is admitted.
  EXPECT_EQ(invoke(R"({"cmd":"get_version"})", {{"X-Pelio-Token", token}, {"Origin", own}}).status, 200);
}

// Cookies know no port: a cookie of 127.0.0.1 goes to every server on 127.0.0.1, another
// account's too. Opening the bridge with its token leaves none, and none opens the bridge.
TEST_F(BridgeTest, AVisitWithTheTokenLeavesNoCookieThatOpensTheBridge) {
  const auto opened = http_request(port_, "GET", std::string("/?token=") + token);
  EXPECT_EQ(opened.status, 200);
  EXPECT_NE(opened.body.find("<div id=\"root\">"), std::string::npos);
  EXPECT_EQ(opened.headers.count("Set-Cookie"), 0u);
  EXPECT_EQ(opened.header("Cache-Control"), "no-store");
  // Whatever cookies a browser holds for 127.0.0.1, the calls that carry only them are refused.
  std::string cookies = "other=1";
  for (const auto& [name, value] : opened.headers) {
    if (name == "Set-Cookie") cookies += "; " + value.substr(0, value.find(';'));
  }
  cookies += std::string("; pelio_token=") + token;
  const std::map<std::string, std::string> only_cookies = {{"Cookie", cookies}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
  EXPECT_EQ(invoke(R"({"cmd":"get_version"})", only_cookies).status, 403);
  EXPECT_EQ(http_request(port_, "GET", "/__bridge/events", {}, only_cookies).status, 403);
  // The token in the header opens it, as the page sends it.
  auto call = invoke(R"({"cmd":"get_auth_right_ui_variant"})", {{"X-Pelio-Token", token}});
  EXPECT_EQ(call.body, R"({"ok":1})");
}

TEST_F(BridgeTest, ErrorsComeBackAsText) {
  auto unknown = invoke(R"({"cmd":"no_such_command"})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(nlohmann::json::parse(unknown.body)["error"], "Command no_such_command not found");

  auto malformed = invoke("{not json");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_TRUE(nlohmann::json::parse(malformed.body).contains("error"));

  auto no_cmd = invoke(R"({"args":{}})");
  EXPECT_EQ(no_cmd.status, 400);
}

// A browser accepts brotli; answers still go out as they stand (compressing a long one at
// brotli's top level took seconds on a loopback connection).
TEST_F(BridgeTest, AnswersGoOutUncompressedToAClientThatAcceptsCompression) {
  const std::map<std::string, std::string> browser = {{"X-Pelio-Token", token}, {"Accept-Encoding", "gzip, deflate, br"}};
  const struct {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {R"({"cmd":"get_version","args":{}})", 200, R"({"ok":"1.2.0"})"},
      {R"({"cmd":"no_such_command"})", 200, R"({"error":"Command no_such_command not found"})"},
      {R"({"args":{}})", 400, nullptr},
  };
  for (const auto& c : cases) {
    const auto reply = invoke(c.body, browser);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.header("Content-Encoding"), "") << c.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.body;
    if (c.answer != nullptr) {
      EXPECT_EQ(reply.body, c.answer) << c.body;
    }
  }
}

CommandResult text_of_size(const CommandCall& call) { return Json(std::string(call.args.at("bytes").get<std::size_t>(), 'x')); }
constexpr ArgSpec text_of_size_args[] = {{"bytes", ArgType::U32}};
constexpr CommandEntry text_of_size_entries[] = {{"test_text_of_size", text_of_size, text_of_size_args}};

// Answers from a few bytes to megabytes arrive whole, one after the other on one bridge, those
// whose memory is handed back once they are sent included.
TEST(BridgeLargeAnswers, ArriveWholeAtEverySize) {
  auto dispatcher = std::make_shared<Dispatcher>(std::make_shared<AppState>(), std::vector<CommandTable>{text_of_size_entries});
  BridgeServer bridge(dispatcher, std::make_shared<AppHandle>(), nullptr, nullptr, BridgeOptions{0, token});
  ASSERT_TRUE(bridge.start());
  for (const std::size_t bytes : {std::size_t{10}, std::size_t{256 * 1024 - 16}, std::size_t{256 * 1024}, std::size_t{3 << 20}}) {
    for (int round = 0; round < 2; ++round) {
      const auto reply = http_request(bridge.port(), "POST", "/__bridge/invoke",
                                      nlohmann::json{{"cmd", "test_text_of_size"}, {"args", {{"bytes", bytes}}}}.dump(),
                                      {{"X-Pelio-Token", token}, {"Accept-Encoding", "gzip, deflate, br"}});
      ASSERT_EQ(reply.status, 200) << bytes;
      EXPECT_EQ(reply.header("Content-Encoding"), "") << bytes;
      EXPECT_EQ(reply.body, "{\"ok\":\"" + std::string(bytes, 'x') + "\"}") << bytes;
    }
  }
  bridge.stop();
}

// A page sending a body nested a hundred thousand levels deep gets a refusal; the client does
// not run out of stack copying it and keeps answering.
TEST_F(BridgeTest, DeeplyNestedBodiesAreRefusedAndTheBridgeStaysUp) {
  std::string objects = R"({"cmd":"get_version","args":{"x":)";
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100000, '}') + "}}";
  const std::string arrays = R"({"cmd":"get_version","args":{"x":)" + std::string(100000, '[') +
                             std::string(100000, ']') + "}}";
  for (const auto& body : {objects, arrays}) {
    auto refused = invoke(body);
    EXPECT_EQ(refused.status, 400);
    const std::string error = nlohmann::json::parse(refused.body)["error"];
    EXPECT_TRUE(error.starts_with("invalid request body: nesting deeper than 256 levels at line 1 column ")) << error;
  }
  auto version = invoke(R"({"cmd":"get_version","args":{}})");
  EXPECT_EQ(version.body, R"({"ok":"1.2.0"})");
}

TEST_F(BridgeTest, EmittedEventsArriveOnTheEventStream) {
  std::mutex mutex;
  std::condition_variable cv;
  std::string received;
  std::atomic<bool> done{false};

  std::thread reader([&] {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20);
    httplib::Headers headers{{"X-Pelio-Token", token}, {"Host", "127.0.0.1:" + std::to_string(port_)}};
    client.Get("/__bridge/events", headers, [&](const char* data, size_t length) {
      std::lock_guard lock(mutex);
      received.append(data, length);
      cv.notify_all();
      return !done.load();
    });
  });

  // Wait for the stream to be open (the server greets every listener), then emit.
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return received.find(": connected") != std::string::npos; }));
  }
  app_->emit("core-status-change", R"({"coreRunning":true})");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return received.find("data: {\"coreRunning\":true}") != std::string::npos; }));
    EXPECT_NE(received.find("event: core-status-change\ndata: {\"coreRunning\":true}\n\n"), std::string::npos);
  }
  done = true;
  app_->emit("wake", "{}");  // lets the reader's callback see `done`
  bridge_->stop();
  reader.join();
}

// A plugin that answers on a thread of its own, some time after the call returned.
class LateEchoPlugin final : public Plugin {
 public:
  ~LateEchoPlugin() override {
    for (auto& thread : threads_) thread.join();
  }
  std::string_view name() const override { return "echo"; }
  bool invoke(std::string_view command, const Json& args, const Caller&, Responder respond) override {
    if (command != "later") return false;
    threads_.emplace_back([args, respond = std::move(respond)] {
      std::this_thread::sleep_for(20ms);
      respond(plugin_ok(args));
    });
    return true;
  }

 private:
  std::vector<std::thread> threads_;
};

TEST(BridgePlugins, PluginCommandsReachTheGivenPluginsAfterTheAccessDecision) {
  test::TempDir dir;
  const auto archive = dir.path() / "diagnostics.zip";
  std::ofstream(archive) << "PK";
  auto effects = std::make_shared<RecordingEffects>();
  auto plugins = std::make_shared<PluginRegistry>();
  plugins->add(make_opener_plugin(effects, {"https://*"}));
  auto echo = std::make_shared<LateEchoPlugin>();
  plugins->add(echo);
  auto dispatcher = std::make_shared<Dispatcher>(std::make_shared<AppState>());
  // Every command is granted here except those of "denied"; the access list itself has tests of its own.
  AccessCheck access = [](std::string_view cmd, const Caller&) -> std::optional<std::string> {
    if (cmd.starts_with("plugin:denied|")) return "Command " + std::string(cmd) + " not allowed by ACL";
    return std::nullopt;
  };
  BridgeServer bridge(dispatcher, std::make_shared<AppHandle>(), nullptr, access, BridgeOptions{0, token, plugins});
  ASSERT_TRUE(bridge.start());
  auto call = [&](const nlohmann::json& body) {
    auto reply = http_request(bridge.port(), "POST", "/__bridge/invoke", body.dump(), {{"X-Pelio-Token", token}});
    EXPECT_EQ(reply.status, 200) << body;
    return nlohmann::json::parse(reply.body);
  };

  EXPECT_EQ(call({{"cmd", "plugin:opener|reveal_item_in_dir"}, {"args", {{"paths", {archive.string()}}}}}),
            nlohmann::json({{"ok", nullptr}}));
  EXPECT_TRUE(call({{"cmd", "plugin:opener|reveal_item_in_dir"}, {"args", {{"paths", {(dir.path() / "gone.zip").string()}}}}})
                  .contains("error"));
  EXPECT_TRUE(call({{"cmd", "plugin:opener|open_url"}, {"args", {{"url", "file:///etc/passwd"}}}}).contains("error"));
  EXPECT_EQ(call({{"cmd", "plugin:echo|later"}, {"args", {{"n", 7}}}}), nlohmann::json({{"ok", {{"n", 7}}}}));
  EXPECT_EQ(call({{"cmd", "plugin:window|close"}})["error"], "Command plugin:window|close not found");
  EXPECT_EQ(call({{"cmd", "plugin:echo|other"}})["error"], "Command plugin:echo|other not found");
  EXPECT_EQ(call({{"cmd", "plugin:denied|x"}})["error"], "Command plugin:denied|x not allowed by ACL");
  bridge.stop();

  const auto recorded = effects->recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, "reveal_item");
  EXPECT_EQ(recorded[0].target, archive.string());
}

// The application's plugins behind the access list as it is built: "share" is granted and says
// plainly that there is no sharing; nothing of "os" and "shell" is granted, so each of their
// commands gets the access list's refusal. The page answers carry the declared page headers.
TEST(BridgePlugins, ShareOsAndShellAnswerAsTheAccessListDecides) {
  const AppContext context = generate_app_context();
  auto effects = std::make_shared<RecordingEffects>();
  auto plugins = std::make_shared<PluginRegistry>();
  plugins->add(make_opener_plugin(effects, {}));
  plugins->add(make_shell_plugin(effects));
  plugins->add(make_os_plugin());
  plugins->add(make_share_plugin());
  plugins->configure_all(context);
  auto dispatcher = std::make_shared<Dispatcher>(std::make_shared<AppState>());
  BridgeServer bridge(dispatcher, std::make_shared<AppHandle>(), nullptr, nullptr,
                      BridgeOptions{0, token, plugins, {{"X-Declared", "yes"}}});
  ASSERT_TRUE(bridge.start());
  auto call = [&](const std::string& cmd, const nlohmann::json& args) {
    auto reply = http_request(bridge.port(), "POST", "/__bridge/invoke", nlohmann::json({{"cmd", cmd}, {"args", args}}).dump(),
                              {{"X-Pelio-Token", token}});
    EXPECT_EQ(reply.status, 200) << cmd;
    return nlohmann::json::parse(reply.body);
  };

  for (const char* command : {"share_file", "get_shared_files", "get_shared_files_path"}) {
    EXPECT_EQ(call(std::string("plugin:share|") + command, {{"path", "/etc/passwd"}}),
              nlohmann::json({{"error", share_unavailable_text}}));
  }
  const std::pair<std::string, nlohmann::json> refused[] = {
      {"plugin:os|platform", nlohmann::json::object()},     {"plugin:os|os_type", nlohmann::json::object()},
      {"plugin:os|family", nlohmann::json::object()},       {"plugin:os|version", nlohmann::json::object()},
      {"plugin:os|arch", nlohmann::json::object()},         {"plugin:os|exe_extension", nlohmann::json::object()},
      {"plugin:os|hostname", nlohmann::json::object()},     {"plugin:os|locale", nlohmann::json::object()},
      {"plugin:shell|open", {{"path", "https://example.com/"}}},
      {"plugin:shell|execute", {{"program", "mihomo"}, {"args", {"-v"}}}},
      {"plugin:shell|spawn", {{"program", "sh"}, {"args", {"-c", "id"}}}},
      {"plugin:shell|kill", {{"pid", 1}}},
      {"plugin:shell|stdin_write", {{"pid", 1}, {"buffer", "id\n"}}},
      {"plugin:os|eol", nlohmann::json::object()},
  };
  for (const auto& [cmd, args] : refused) {
    EXPECT_EQ(call(cmd, args), nlohmann::json({{"error", "Command " + cmd + " not allowed by ACL"}})) << cmd;
  }
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com/help"}}), nlohmann::json({{"ok", nullptr}}));
  ASSERT_EQ(effects->recorded().size(), 1u);

  const auto index = http_request(bridge.port(), "GET", "/", {}, {{"X-Pelio-Token", token}});
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("X-Declared"), "yes");
  bridge.stop();
}

// One kept-alive connection sending its requests all at once, page files without the token and
// calls with it mixed: every request is answered, in order (a page file's connection goes back
// to the bridge's watch between its requests, and one that showed the token keeps its worker).
TEST_F(BridgeTest, AKeptConnectionGetsEveryRequestAnsweredInOrder) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string call = std::string(R"({"cmd":"get_auth_right_ui_variant"})");
  const std::string invoke_request = "POST /__bridge/invoke HTTP/1.1\r\n" + host + "X-Pelio-Token: " + token +
                                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call;
  const std::string page = "GET /index.html HTTP/1.1\r\n" + host + "Accept-Encoding: identity\r\n\r\n";
  const std::string missing = "GET /favicon.ico HTTP/1.1\r\n" + host + "\r\n";
  const std::string requests = page + missing + invoke_request + page + invoke_request + missing + "GET / HTTP/1.1\r\n" + host +
                               "Connection: close\r\n\r\n";

  const int fd = test::connect_to(port_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  const std::string replies = test::read_until_closed(fd, 10000);
  // The status lines in the order of the requests.
  std::vector<std::string> statuses;
  for (std::size_t at = replies.find("HTTP/1.1 "); at != std::string::npos; at = replies.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(replies.substr(at + 9, 3));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "404", "200", "200", "200", "404", "200"})) << replies.size();
  std::size_t answers = 0;
  for (std::size_t at = replies.find(R"({"ok":1})"); at != std::string::npos; at = replies.find(R"({"ok":1})", at + 1)) ++answers;
  EXPECT_EQ(answers, 2u);
}

// A second bridge on a port in use does not listen beside the first (the system would split the
// connections between them): it says the port is taken, and the first one serves every call.
TEST_F(BridgeTest, ASecondBridgeCannotTakeAPortInUse) {
  BridgeServer second(dispatcher_, app_, nullptr, nullptr, BridgeOptions{static_cast<std::uint16_t>(port_), "second-token"});
  EXPECT_FALSE(second.bind());
  EXPECT_FALSE(second.start());
  for (int call = 0; call < 20; ++call) {
    EXPECT_EQ(invoke(R"({"cmd":"get_version"})").status, 200) << call;
  }
}

TEST(BridgeToken, EnvironmentOverridesTheRandomToken) {
  ::setenv("PELIO_BRIDGE_TOKEN", "from-env", 1);
  EXPECT_EQ(bridge_token_from_environment(), "from-env");
  ::unsetenv("PELIO_BRIDGE_TOKEN");
  const auto a = bridge_token_from_environment();
  const auto b = bridge_token_from_environment();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace pelio
