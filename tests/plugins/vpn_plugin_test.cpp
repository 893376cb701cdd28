// The VPN plugin of the desktop build: every command answers at once with its fixed value or its
// plain "E2002: ..." refusal, under the camelCase name the pages use and the snake_case one of
// its own table.

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "assets/access_list.h"
#include "kit/log_capture.h"
#include "lib/dispatcher.h"
#include "shell/call_router.h"
#include "state/app_state.h"
#include "plugins/vpn/vpn_plugin.h"

namespace pelio {
namespace {

constexpr const char* vpn_target = "pelio_plugin_vpn";

struct Reply {
  bool handled;
  bool ok = false;
  std::string text;
};

Reply call(Plugin& plugin, const std::string& name, const std::string& args = "{}") {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto future = promise->get_future();
  if (!plugin.invoke(name, Json::parse(args), Caller{}, [promise](CommandAnswer answer) { promise->set_value(answer); })) {
    return {false};
  }
  auto answer = future.get();
  return {true, answer.ok, answer.text};
}

std::vector<std::string> lines;
std::shared_ptr<Plugin> make_plugin() {
  lines.clear();
  return make_vpn_plugin([](std::string_view line) { lines.emplace_back(line); });
}

TEST(VpnPlugin, ConstructionAndSetupLines) {
  test::LogCapture logs;
  auto plugin = make_plugin();
  EXPECT_EQ(plugin->name(), "vpn");
  EXPECT_EQ(lines, std::vector<std::string>{"[vpn-plugin] init() called\n"});
  plugin->setup();
  EXPECT_EQ(lines, (std::vector<std::string>{"[vpn-plugin] init() called\n", "[vpn-plugin] setup() called\n",
                                             "[vpn-plugin] Desktop target, using stub implementation\n"}));
  EXPECT_EQ(logs.count(LogLevel::Info, "VPN plugin initialized (desktop stub)"), 1u);
}

TEST(VpnPlugin, EveryCommandUnderBothNames) {
  struct Case {
    const char* name;
    const char* camel;
    const char* args;
    bool ok;
    const char* answer;
    LogLevel level;
  };
  const Case cases[] = {
      {"start_vpn", "startVpn", R"({"yaml":"x"})", false, "E2002: VPN service only available on Android", LogLevel::Info},
      {"stop_vpn", "stopVpn", "{}", false, "E2002: VPN service only available on Android", LogLevel::Info},
      {"toggle_vpn", "toggleVpn", "{}", false, "E2002: VPN service only available on Android", LogLevel::Info},
      {"get_vpn_status", "getVpnStatus", "{}", true,
       R"({"running":false,"status":"unsupported","uploadBytes":0,"downloadBytes":0,"lastError":"VPN not supported on this platform"})",
       LogLevel::Debug},
      {"check_vpn_permission", "checkVpnPermission", "{}", true, "true", LogLevel::Debug},
      {"request_vpn_permission", "requestVpnPermission", "{}", true, R"({"granted":true,"pending":false})", LogLevel::Info},
      {"check_battery_optimization", "checkBatteryOptimization", "{}", true, "true", LogLevel::Debug},
      {"request_battery_optimization", "requestBatteryOptimization", "{}", true,
       R"({"success":true,"message":"Battery optimization not applicable on desktop"})", LogLevel::Info},
      {"get_platform_info", "getPlatformInfo", "{}", true,
       R"({"isTablet":false,"isTv":false,"osName":"windows","osVersion":"unknown","platformType":"desktop"})",
       LogLevel::Debug},
      {"get_installed_apps", "getInstalledApps", "{}", true, R"({"apps":[]})", LogLevel::Info},
      {"get_access_control_settings", "getAccessControlSettings", "{}", true, R"({"mode":"accept_all","packages":[]})",
       LogLevel::Info},
      {"set_access_control_mode", "setAccessControlMode", R"({"mode":"proxy"})", false,
       "E2002: Per-app proxy only available on Android", LogLevel::Info},
      {"set_access_control_packages", "setAccessControlPackages", R"({"packages":["a"]})", false,
       "E2002: Per-app proxy only available on Android", LogLevel::Info},
      {"get_service_settings", "getServiceSettings", "{}", true,
       R"({"accessControlMode":"accept_all","accessControlPackages":[],"allowBypass":true,"allowIpv6":false,)"
       R"("autoConnect":false,"bypassPrivateNetwork":true,"dnsHijacking":false,"dynamicNotification":true,)"
       R"("tunStackMode":"gvisor"})",
       LogLevel::Info},
      {"update_service_settings", "updateServiceSettings", R"({"settings":null})", false,
       "E2002: Service settings only available on Android", LogLevel::Info},
      {"get_proxy_mode", "getProxyMode", "{}", true, R"({"mode":"rule"})", LogLevel::Debug},
      {"set_proxy_mode", "setProxyMode", R"({"mode":"global"})", false, "E2002: setProxyMode only available on Android",
       LogLevel::Info},
      {"set_config", "setConfig", R"({"content":"mode: rule"})", false, "E2002: setConfig only available on Android",
       LogLevel::Info},
      {"check_notification_permission", "checkNotificationPermission", "{}", true, "true", LogLevel::Debug},
      {"open_notification_settings", "openNotificationSettings", "{}", true,
       R"({"success":true,"message":"Notification settings not applicable on desktop"})", LogLevel::Info},
      {"test_node_delay", "testNodeDelay", R"({"name":"HK 01","timeout":null})", true, R"({"delay":-1,"name":""})",
       LogLevel::Info},
      {"test_all_nodes_delay", "testAllNodesDelay", R"({"concurrency":8})", true,
       R"({"failedCount":0,"results":[],"successCount":0})", LogLevel::Info},
      {"get_proxies_info", "getProxiesInfo", "{}", true, R"({"proxies":"[]"})", LogLevel::Info},
      {"init_core", "initCore", "{}", true, R"({"message":"Desktop does not require initCore","success":true})",
       LogLevel::Info},
      {"reload_config", "reloadConfig", "{}", true, R"({"success":true})", LogLevel::Info},
      {"share_file", "shareFile", R"({"path":"/tmp/a","title":null})", false,
       "E2002: Share file only available on Android", LogLevel::Info},
      {"open_file_in_explorer", "openFileInExplorer", R"({"path":"/tmp"})", false,
       "E2002: openFileInExplorer only available on Android", LogLevel::Info},
  };
  ASSERT_EQ(std::size(cases), 27u);
  auto plugin = make_plugin();
  for (const auto& c : cases) {
    for (const char* name : {c.name, c.camel}) {
      test::LogCapture logs;
      const auto reply = call(*plugin, name, c.args);
      ASSERT_TRUE(reply.handled) << name;
      EXPECT_EQ(reply.ok, c.ok) << name;
      EXPECT_EQ(reply.text, c.answer) << name;
      const auto events = logs.events();
      ASSERT_EQ(events.size(), 1u) << name;
      EXPECT_EQ(events[0].message, std::string(c.camel) + " command invoked (desktop stub)");
      EXPECT_EQ(events[0].level, c.level) << name;
      EXPECT_EQ(events[0].target, vpn_target);
    }
  }
}

TEST(VpnPlugin, ArgumentErrorsComeBeforeTheLogLine) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"test_node_delay", "{}", "invalid args `name` for command `test_node_delay`: command test_node_delay missing required key name"},
      {"testNodeDelay", R"({"name":"a","timeout":1.5})", "invalid args `timeout` for command `testNodeDelay`: invalid type: floating point `1.5`, expected i32"},
      {"test_node_delay", R"({"name":"a","timeout":2147483648})", "invalid args `timeout` for command `test_node_delay`: invalid value: integer `2147483648`, expected i32"},
      {"test_all_nodes_delay", R"({"url":5})", "invalid args `url` for command `test_all_nodes_delay`: invalid type: integer `5`, expected a string"},
      {"share_file", R"({"title":"x"})", "invalid args `path` for command `share_file`: command share_file missing required key path"},
      {"updateServiceSettings", "{}", "invalid args `settings` for command `updateServiceSettings`: command updateServiceSettings missing required key settings"},
      {"set_access_control_packages", R"({"packages":"a"})", "invalid args `packages` for command `set_access_control_packages`: invalid type: string \"a\", expected a sequence of strings"},
      {"setAccessControlMode", R"({"mode":null})", "invalid args `mode` for command `setAccessControlMode`: command setAccessControlMode missing required key mode"},
      {"set_config", "{}", "invalid args `content` for command `set_config`: command set_config missing required key content"},
  };
  auto plugin = make_plugin();
  for (const auto& c : cases) {
    test::LogCapture logs;
    const auto reply = call(*plugin, c.name, c.args);
    ASSERT_TRUE(reply.handled);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, c.error);
    EXPECT_TRUE(logs.events().empty()) << c.name;
  }
}

TEST(VpnPlugin, OtherNamesAreNotHandled) {
  auto plugin = make_plugin();
  for (const char* name : {"StartVpn", "start_VPN", "startvpn", "start_vpn ", "get_mobile_platform_info", ""}) {
    EXPECT_FALSE(call(*plugin, name).handled) << name;
  }
}

// Through the desktop's router with the application's own access list (left as it is): the pages'
// camelCase keys pass and reach the plugin; the snake_case keys are not granted to pages.
TEST(VpnPlugin, PagesReachItUnderTheGrantedNames) {
  constexpr std::string_view origin = "pelio://localhost";
  auto registry = std::make_shared<PluginRegistry>();
  registry->add(make_plugin());
  CallRouter router(std::make_shared<Dispatcher>(std::make_shared<AppState>()),
                    access_list_check(app_access_list(), [&](std::string_view o) { return o == origin; }), registry);
  auto route = [&](const std::string& name) {
    std::promise<CommandAnswer> answer;
    router.invoke(name, Json::object(), Caller{"main", std::string(origin), true},
                  [&](CommandAnswer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
  };
  const auto start = route("plugin:vpn|startVpn");
  EXPECT_FALSE(start.ok);
  EXPECT_EQ(start.text, "E2002: VPN service only available on Android");
  const auto platform = route("plugin:vpn|getPlatformInfo");
  EXPECT_TRUE(platform.ok);
  EXPECT_EQ(platform.text, R"({"isTablet":false,"isTv":false,"osName":"windows","osVersion":"unknown","platformType":"desktop"})");
  EXPECT_EQ(route("plugin:vpn|start_vpn").text, "Command plugin:vpn|start_vpn not allowed by ACL");
}

}  // namespace
}  // namespace pelio
