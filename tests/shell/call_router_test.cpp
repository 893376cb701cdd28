/*
 * Sends commands through a real CallRouter, with the application's access list and Dispatcher but
 * echoing plugins, so that the answer's text shows how far a call got. A name such as
 * plugin:window|minimize must pass the access check and then find a registered plugin that takes
 * the command; a plain name such as get_version goes to the application's own commands. The last
 * test drives EventPlugin alone: ids answered by listen feed unlisten, and emit reaches the
 * subscribers of the AppHandle.
 */
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets/access_list.h"
#include "shell/call_router.h"
#include "shell/event_plugin.h"
#include "state/app_state.h"
#include "utils/app_handle.h"

namespace pelio {
namespace {

constexpr std::string_view own_origin = "pelio://localhost";

// A plugin that answers every command with its own name and remembers the calls.
class EchoPlugin final : public Plugin {
 public:
  explicit EchoPlugin(std::string name, std::vector<std::string> commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}
  std::string_view name() const override { return name_; }
  // Returning false leaves respond uncalled, and the router then gives the "not found" answer
  // itself.
  bool invoke(std::string_view command, const Json&, const Caller&, Responder respond) override {
    if (std::find(commands_.begin(), commands_.end(), command) == commands_.end()) return false;
    calls.emplace_back(command);
    respond(plugin_ok(name_ + "|" + std::string(command)));
    return true;
  }
  std::vector<std::string> calls;

 private:
  std::string name_;
  std::vector<std::string> commands_;
};

class CallRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // hide is listed here although the access list does not grant it to main, so its refusal can
    // come from the access check alone and not from the plugin.
    window_ = std::make_shared<EchoPlugin>("window", std::vector<std::string>{"minimize", "hide"});
    auto registry = std::make_shared<PluginRegistry>();
    registry->add(window_);
    registry->add(std::make_shared<EchoPlugin>("fs", std::vector<std::string>{"exists"}));
    router_ = std::make_unique<CallRouter>(
        std::make_shared<Dispatcher>(std::make_shared<AppState>()),
        access_list_check(app_access_list(), [](std::string_view origin) { return origin == own_origin; }), registry);
  }

  // The responder refers to locals of this method, so it must run before call returns. The count
  // goes up ahead of set_value, which throws std::future_error on a second answer.
  CommandAnswer call(const std::string& name, Caller caller = {"main", std::string(own_origin), true}) {
    std::promise<CommandAnswer> answer;
    int responses = 0;
    router_->invoke(name, Json::object(), caller, [&](CommandAnswer a) {
      ++responses;
      answer.set_value(std::move(a));
    });
    // Blocks until the responder has run; a command that is never answered hangs the test here.
    auto result = answer.get_future().get();
    EXPECT_EQ(responses, 1) << name;
    return result;
  }

  std::shared_ptr<EchoPlugin> window_;
  std::unique_ptr<CallRouter> router_;
};

TEST_F(CallRouterTest, RoutesGrantedPluginCommandsAndApplicationCommands) {
  // Answers are JSON text, so the quotes belong to the expected string.
  EXPECT_EQ(call("plugin:window|minimize").text, "\"window|minimize\"");
  EXPECT_EQ(call("get_version").text, "\"1.2.0\"");
  EXPECT_EQ(window_->calls, (std::vector<std::string>{"minimize"}));
}

TEST_F(CallRouterTest, RefusedCallsNeverReachThePlugin) {
  struct Case {
    std::string name;
    Caller caller;
    std::string text;
  };
  // One reason for refusal per case: a command not granted, a foreign window label, a foreign
  // origin, and a plugin that is not registered. The last still gets the access list's text and
  // not "not found", so the check comes before the plugin lookup.
  const Case cases[] = {
      {"plugin:window|hide", {"main", std::string(own_origin), true}, "Command plugin:window|hide not allowed by ACL"},
      {"plugin:window|minimize", {"isolated_browser_1", std::string(own_origin), true},
       "Command plugin:window|minimize not allowed by ACL"},
      {"plugin:window|minimize", {"main", "https://example.com", true},
       "Command plugin:window|minimize not allowed by ACL"},
      {"plugin:vpn|start_vpn", {"main", std::string(own_origin), true}, "Command plugin:vpn|start_vpn not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.name, c.caller);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.text, c.text);
  }
  EXPECT_TRUE(window_->calls.empty());
}

TEST_F(CallRouterTest, GrantedButUnhandledAndUnknownNamesAreNotFound) {
  // Three ways to the same answer: fs is registered but its invoke returns false, no notification
  // plugin is registered, and the application has no such command.
  EXPECT_EQ(call("plugin:fs|scope-app-index").text, "Command plugin:fs|scope-app-index not found");
  EXPECT_EQ(call("plugin:notification|notify").text, "Command plugin:notification|notify not found");
  EXPECT_EQ(call("no_such_command").text, "Command no_such_command not found");
}

TEST(EventPlugin, ListensUnlistensAndEmits) {
  auto app = std::make_shared<AppHandle>();
  std::vector<std::string> seen;
  app->subscribe([&](const std::string& event, const std::string& payload) { seen.push_back(event + " " + payload); });
  EventPlugin events(app);
  const Caller main{"main", "pelio://localhost", true};
  // The answer is a local, so this relies on the plugin responding before invoke returns.
  auto run = [&](std::string_view command, Json args) {
    CommandAnswer answer;
    EXPECT_TRUE(events.invoke(command, args, main, [&](CommandAnswer a) { answer = std::move(a); }));
    return answer;
  };

  auto first = run("listen", {{"event", "window-visibility"}, {"handler", 0}});
  auto second = run("listen", {{"event", "window-visibility"}, {"handler", 1}});
  ASSERT_TRUE(first.ok);
  EXPECT_NE(first.text, second.text);
  EXPECT_TRUE(events.has_listener("main", "window-visibility"));
  EXPECT_FALSE(events.has_listener("other", "window-visibility"));
  EXPECT_FALSE(events.has_listener("main", "traffic-update"));

  // The id travels as decimal text in the answer but goes back as a number. Removing the first of
  // two listeners must leave the event listened to.
  EXPECT_TRUE(run("unlisten", {{"event", "window-visibility"}, {"eventId", std::stoull(first.text)}}).ok);
  EXPECT_TRUE(events.has_listener("main", "window-visibility"));
  EXPECT_TRUE(run("unlisten", {{"event", "window-visibility"}, {"eventId", std::stoull(second.text)}}).ok);
  EXPECT_FALSE(events.has_listener("main", "window-visibility"));

  run("listen", {{"event", "core-status-change"}});
  events.forget_window("main");
  EXPECT_FALSE(events.has_listener("main", "core-status-change"));

  EXPECT_TRUE(run("emit", {{"event", "page-said"}, {"payload", {{"a", 1}}}}).ok);
  EXPECT_EQ(seen, (std::vector<std::string>{"page-said {\"a\":1}"}));

  // The hyphen in window-visibility passed above, while an empty name, a space, a semicolon and a
  // quote are refused.
  for (const char* bad : {"", "has space", "semi;colon", "quote\""}) {
    auto refused = run("listen", {{"event", bad}});
    EXPECT_FALSE(refused.ok) << bad;
    EXPECT_NE(refused.text.find("Event name must include only alphanumeric characters"), std::string::npos);
  }
  CommandAnswer unused;
  EXPECT_FALSE(events.invoke("nothing", Json::object(), main, [&](CommandAnswer a) { unused = a; }));
}

}  // namespace
}  // namespace pelio
