// The commands only a phone or tablet carries out, as the desktop answers them: neutral readers,
// refusing setters that still check and log their arguments in full.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/log_capture.h"
#include "lib/dispatcher.h"
#include "state/app_state.h"

namespace pelio {
namespace {

// Log target the mobile commands write under; messages() keeps only events that carry it.
constexpr const char* mobile_target = "pelio_lib::commands::mobile";

struct Reply {
  bool ok;
  std::string text;
};

class MobileCommands : public ::testing::Test {
 protected:
  // An unknown name becomes a failed reply with a text of its own, which is neither an argument
  // error nor a JSON refusal, so a command missing from the table fails the tests below.
  Reply call(const std::string& name, const std::string& args = "{}") {
    auto answer = dispatcher_.invoke_and_wait(name, Json::parse(args));
    if (!answer) return {false, "unknown command"};
    return {answer->ok, answer->text};
  }
  // The E3003 refusal the web UI receives, without its time stamp.
  static Json refusal(const std::string& text) {
    // Going through AppError keeps the expected code and category in step with the error type. The
    // stamp is removed because it is the time of conversion and differs from the one in the reply.
    Json error = Json::parse(AppError::message(text).into_error_text());
    error.erase("timestamp");
    return error;
  }
  static Json without_timestamp(const std::string& text) {
    Json error = Json::parse(text);
    // Checked before the removal, because erasing an absent key does nothing and a reply without a
    // stamp would then pass unnoticed.
    EXPECT_TRUE(error.contains("timestamp")) << text;
    error.erase("timestamp");
    return error;
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& event : logs_.events()) {
      if (event.target == mobile_target) out.push_back(event.message);
    }
    return out;
  }

  Dispatcher dispatcher_{std::make_shared<AppState>()};
  // Declared after the dispatcher, so it is set up once the dispatcher is built and is gone before
  // the dispatcher is destroyed.
  test::LogCapture logs_;
};

TEST_F(MobileCommands, ReadersAnswerFixedNeutralValues) {
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  };
  // Answers are compared as text, so key order and explicit nulls count too. For
  // get_installed_apps an absent, a null and a true includeSystem all give the empty list.
  const Case cases[] = {
      {"get_vpn_status", "{}",
       R"({"status":"unsupported","currentNode":null,"uploadBytes":0,"downloadBytes":0,"connectedAt":null,"lastError":null})"},
      {"get_installed_apps", "{}", "[]"},
      {"get_installed_apps", R"({"includeSystem":null})", "[]"},
      {"get_installed_apps", R"({"includeSystem":true})", "[]"},
      {"get_per_app_proxy_config", "{}", R"({"enabled":false,"bypassMode":false,"apps":[]})"},
      {"get_on_demand_rules", "{}", R"({"enabled":false,"rules":[]})"},
      {"get_mobile_platform_info", "{}",
       R"({"platform":"desktop","osName":"windows","osVersion":"","deviceModel":null,"manufacturer":null,)"
       R"("isTablet":false,"isTv":false,"sdkVersion":null,"supportsVpn":false,"supportsPerAppProxy":false,)"
       R"("supportsOnDemand":false})"},
      {"get_battery_status", "{}",
       R"({"level":100,"isCharging":false,"isLowPowerMode":false,"isIgnoringBatteryOptimization":false})"},
      {"request_battery_optimization_exemption", "{}", "true"},
  };
  for (const auto& c : cases) {
    const auto reply = call(c.name, c.args);
    EXPECT_TRUE(reply.ok) << c.name << ": " << reply.text;
    EXPECT_EQ(reply.text, c.answer) << c.name;
  }
  // The readers write nothing.
  EXPECT_TRUE(messages().empty());
}

TEST_F(MobileCommands, SettersLogTheirArgumentAndRefuse) {
  // A rule written as an object, with a null interfaceType, escaped quotes, an unknown key and no
  // description. In the expected log the null and the absent value both show as None, the unknown
  // key is gone, and the quotes are escaped again.
  const std::string rule =
      R"({"action":"evaluateconnection","interfaceType":null,"ssidMatch":["home \"5G\""],)"
      R"("dnsSearchDomainMatch":[],"dnsServerAddressMatch":["10.0.0.1"],"unknown":1})";
  struct Case {
    const char* name;
    std::string args;
    std::string log;
    const char* refusal;
  };
  // Configurations may come as an object or as an array. Object keys are matched by name, so apps,
  // bypassMode, enabled is logged in the fixed order enabled, bypass_mode, apps. Array elements go
  // by position: [true,false,["a","b"]] gives enabled true, bypass_mode false and the two apps,
  // and the rule ["ignore","wifi",[],[],[],"d"] gives action, interface type, three lists and
  // description. The action may also be an object with its name as the key, as in
  // {"connect":null}.
  const Case cases[] = {
      {"start_vpn_service", "{}", "Starting VPN service...", "VPN service is only available on mobile platforms"},
      {"stop_vpn_service", "{}", "Stopping VPN service...", "VPN service is only available on mobile platforms"},
      {"set_allowed_apps", R"({"apps":["com.a","b"]})", R"(Setting allowed apps: ["com.a", "b"])",
       "Per-app proxy is only available on Android"},
      {"set_disallowed_apps", R"({"apps":[]})", "Setting disallowed apps: []", "Per-app proxy is only available on Android"},
      {"set_per_app_proxy_config", R"({"config":{"apps":["x"],"bypassMode":true,"enabled":false,"extra":"y"}})",
       R"(Setting per-app proxy config: PerAppProxyConfig { enabled: false, bypass_mode: true, apps: ["x"] })",
       "Per-app proxy is only available on Android"},
      {"set_per_app_proxy_config", R"({"config":[true,false,["a","b"]]})",
       R"(Setting per-app proxy config: PerAppProxyConfig { enabled: true, bypass_mode: false, apps: ["a", "b"] })",
       "Per-app proxy is only available on Android"},
      {"set_on_demand_rules", R"({"config":{"enabled":true,"rules":[)" + rule + R"(,["ignore","wifi",[],[],[],"d"]]}})",
       R"(Setting On-Demand rules: OnDemandConfig { enabled: true, rules: [OnDemandRule { action: EvaluateConnection, )"
       R"(interface_type: None, ssid_match: ["home \"5G\""], dns_search_domain_match: [], )"
       R"(dns_server_address_match: ["10.0.0.1"], description: None }, OnDemandRule { action: Ignore, )"
       R"(interface_type: Some("wifi"), ssid_match: [], dns_search_domain_match: [], dns_server_address_match: [], )"
       R"(description: Some("d") }] })",
       "On-Demand VPN is only available on iOS"},
      {"set_on_demand_rules", R"({"config":{"enabled":false,"rules":[{"action":{"connect":null},"ssidMatch":[],)"
                              R"("dnsSearchDomainMatch":[],"dnsServerAddressMatch":[]}]}})",
       R"(Setting On-Demand rules: OnDemandConfig { enabled: false, rules: [OnDemandRule { action: Connect, )"
       R"(interface_type: None, ssid_match: [], dns_search_domain_match: [], dns_server_address_match: [], )"
       R"(description: None }] })",
       "On-Demand VPN is only available on iOS"},
      {"set_on_demand_enabled", R"({"enabled":true})", "Setting On-Demand enabled: true",
       "On-Demand VPN is only available on iOS"},
  };
  for (const auto& c : cases) {
    // All rows share one capture, so the lines of the row before have to go first.
    logs_.clear();
    const auto reply = call(c.name, c.args);
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(without_timestamp(reply.text), refusal(c.refusal)) << c.name;
    EXPECT_EQ(messages(), std::vector<std::string>{c.log}) << c.name;
    // Counts events of every target, where messages() looks at one, so a second line logged
    // elsewhere fails too. It is an ASSERT because the next line reads element 0.
    ASSERT_EQ(logs_.events().size(), 1u);
    EXPECT_EQ(logs_.events()[0].level, LogLevel::Info);
  }
}

TEST_F(MobileCommands, MalformedArgumentsAreArgumentErrorsAndNeverRefusals) {
  struct Case {
    const char* name;
    std::string args;
    std::string error;  // what the invalid-arguments text names
  };
  // Both ssidMatch and interfaceType are absent here, but the error is expected to name ssidMatch,
  // since a rule may leave out its interfaceType.
  const std::string rule_without_ssid = R"({"action":"connect","dnsSearchDomainMatch":[],"dnsServerAddressMatch":[]})";
  // Array forms need their full length: a per-app configuration takes three elements, so two and
  // four are refused, and a rule takes six, so five are refused although the object form may omit
  // the description. The action name has to be in lower case, even though the log writes
  // EvaluateConnection. A null in place of a list is an invalid type, not an empty list.
  const Case cases[] = {
      {"get_installed_apps", R"({"includeSystem":"yes"})", "invalid args `includeSystem` for command `get_installed_apps`"},
      {"get_installed_apps", R"({"includeSystem":1})", "invalid args `includeSystem`"},
      {"set_allowed_apps", "{}", "invalid args `apps` for command `set_allowed_apps`"},
      {"set_allowed_apps", R"({"apps":["a",1]})", "invalid args `apps`"},
      {"set_on_demand_enabled", "{}", "invalid args `enabled` for command `set_on_demand_enabled`"},
      {"set_per_app_proxy_config", "{}", "invalid args `config`"},
      {"set_per_app_proxy_config", R"({"config":null})", "struct PerAppProxyConfig"},
      {"set_per_app_proxy_config", R"({"config":"x"})", "struct PerAppProxyConfig"},
      {"set_per_app_proxy_config", R"({"config":[true,false]})", "invalid length 2"},
      {"set_per_app_proxy_config", R"({"config":[true,false,[],1]})", "invalid length 4"},
      {"set_per_app_proxy_config", R"({"config":{"enabled":true,"bypassMode":false}})", "missing field `apps`"},
      {"set_per_app_proxy_config", R"({"config":{"enabled":"true","bypassMode":false,"apps":[]}})", "invalid type"},
      {"set_on_demand_rules", R"({"config":{"enabled":true,"rules":[)" + rule_without_ssid + "]}}",
       "missing field `ssidMatch`"},
      {"set_on_demand_rules",
       R"({"config":{"enabled":true,"rules":[{"action":"connect","ssidMatch":null,"dnsSearchDomainMatch":[],"dnsServerAddressMatch":[]}]}})",
       "invalid type: null"},
      {"set_on_demand_rules",
       R"({"config":{"enabled":true,"rules":[{"action":"EvaluateConnection","ssidMatch":[],"dnsSearchDomainMatch":[],"dnsServerAddressMatch":[]}]}})",
       "unknown variant `EvaluateConnection`, expected one of `connect`, `disconnect`, `evaluateconnection`, `ignore`"},
      {"set_on_demand_rules", R"({"config":{"enabled":true,"rules":[["connect",null,[],[],[]]]}})", "invalid length 5"},
      {"set_on_demand_rules", R"({"config":{"enabled":true,"rules":{}}})", "invalid type: map"},
  };
  for (const auto& c : cases) {
    logs_.clear();
    const auto reply = call(c.name, c.args);
    EXPECT_FALSE(reply.ok) << c.name << " " << c.args;
    // This start tells an argument error from a refusal, whose text is a JSON record and begins
    // with a brace.
    EXPECT_TRUE(reply.text.starts_with("invalid args `")) << reply.text;
    EXPECT_NE(reply.text.find(c.error), std::string::npos) << c.args << " -> " << reply.text;
    // A setter that runs logs its argument, so an empty log shows that the call was stopped before
    // that point.
    EXPECT_TRUE(messages().empty()) << c.args;
  }
}

}  // namespace
}  // namespace pelio
