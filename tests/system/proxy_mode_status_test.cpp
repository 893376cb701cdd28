// The proxy-mode commands and the proxy status report, against the stand-in core.

#include <nlohmann/json.hpp>

#include "system/proxy_mode.h"
#include "system/proxy_status.h"
#include "system/tun_manager.h"
#include "system_kit.h"

namespace pelio::test {
namespace {

using Json = nlohmann::ordered_json;

// The extra text is placed before the rules key, so it must be empty or end in a newline.
std::string core_yaml(const std::string& extra) { return extra + "rules:\n  - MATCH,DIRECT\n"; }

class ProxyModeCommands : public SystemTest {};

TEST_F(ProxyModeCommands, ParseAcceptsTheThreeNamesInAnyCase) {
  // Case is ignored but nothing is trimmed, so a space on either side makes a name invalid, and so
  // does a byte outside ASCII.
  const struct {
    std::string input;
    std::optional<ProxyMode> mode;
  } cases[] = {
      {"rule", ProxyMode::Rule},     {"GLOBAL", ProxyMode::Global}, {"Direct", ProxyMode::Direct},
      {"auto", std::nullopt},        {"", std::nullopt},            {" rule", std::nullopt},
      {"rule ", std::nullopt},       {"r\xc3\xbcle", std::nullopt}, {"\xc4\xb0rule", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_proxy_mode(c.input);
    if (c.mode) {
      // An ASSERT, since the next line reads the value.
      ASSERT_TRUE(parsed) << c.input;
      EXPECT_EQ(*parsed, *c.mode);
    } else {
      ASSERT_FALSE(parsed) << c.input;
      // The error repeats the input as it was given, so for an empty name it ends after the colon
      // and space.
      EXPECT_EQ(parsed.error(), "Invalid proxy mode: " + c.input);
    }
  }
}

TEST_F(ProxyModeCommands, SetSendsTheNameAsGiven) {
  auto core = start_core(core_yaml("mode: rule\n"));
  use_core(core);
  EXPECT_EQ(ok("set_proxy_mode", {{"mode", "GLOBAL"}}), Json(nullptr));
  EXPECT_EQ(ok("set_proxy_mode", {{"mode", "Rule"}}), Json(nullptr));
  // Parsing only decides whether the name is valid; what is sent is the user's own spelling, in
  // the order of the calls.
  EXPECT_EQ(request_bodies(core, "PATCH"), (std::vector<std::string>{R"({"mode":"GLOBAL"})", R"({"mode":"Rule"})"}));
  EXPECT_TRUE(log_.contains("Setting proxy mode: GLOBAL"));
  EXPECT_TRUE(log_.contains("Proxy mode set to: Rule"));
}

TEST_F(ProxyModeCommands, InvalidNamesAreRefusedWithABareTextAndSendNothing) {
  auto core = start_core(core_yaml("mode: rule\n"));
  use_core(core);
  // The type is spelled out because a plain auto would give a char pointer, which can't be added
  // to a string literal below.
  for (const std::string mode : {"auto", "", " rule"}) {
    log_.clear();
    const CommandAnswer answer = call("set_proxy_mode", {{"mode", mode}});
    EXPECT_FALSE(answer.ok);
    // The refusal is plain text and no error record, so call is used here instead of app_error.
    EXPECT_EQ(answer.text, "Invalid proxy mode: " + mode);
    // This line is logged before the name is checked, so it appears for refused names too; only
    // the second line stands for success.
    EXPECT_TRUE(log_.contains("Setting proxy mode: " + mode));
    EXPECT_FALSE(log_.contains("Proxy mode set to"));
  }
  // Checked once after the loop, as the journal covers all three tries.
  EXPECT_TRUE(request_bodies(core, "PATCH").empty());
  EXPECT_FALSE(call("set_proxy_mode", Json::object()).ok);  // the argument is required
}

TEST_F(ProxyModeCommands, WithoutACoreSetAndGetFailWithARuntimeError) {
  // A valid name, so the failure comes from the unreachable core and not from parsing.
  const Json set = app_error("set_proxy_mode", {{"mode", "direct"}});
  EXPECT_EQ(set["code"], "E3003");
  EXPECT_TRUE(log_.contains("Setting proxy mode: direct"));
  EXPECT_FALSE(log_.contains("Proxy mode set to"));
  EXPECT_EQ(app_error("get_proxy_mode")["code"], "E3003");
}

TEST_F(ProxyModeCommands, GetAnswersTheCoresModeUnchanged) {
  auto core = start_core(core_yaml("mode: global\n"));
  use_core(core);
  EXPECT_EQ(ok("get_proxy_mode"), Json("global"));
  // The scripted answer stands in for the core's own configuration. "Script" is none of the names
  // that can be set, yet reading passes it on without parsing.
  auto odd = start_core(core_yaml(""), R"({"responses":[{"method":"GET","path":"/configs","body":"{\"mode\":\"Script\"}"}]})");
  use_core(odd);
  EXPECT_EQ(ok("get_proxy_mode"), Json("Script"));
  auto silent = start_core(core_yaml(""), R"({"responses":[{"method":"GET","path":"/configs","body":"{}"}]})");
  use_core(silent);
  // An answer with no mode at all is reported as "rule".
  EXPECT_EQ(ok("get_proxy_mode"), Json("rule"));
}

// The name is checked before the platform. "direct" therefore gets as far as the E3003 record,
// while "x" gets the same plain text as the ordinary command.
TEST_F(ProxyModeCommands, AndroidFormValidatesThenRefuses) {
  auto core = start_core(core_yaml("mode: rule\n"));
  use_core(core);
  const Json refused = app_error("set_proxy_mode_android", {{"mode", "direct"}});
  EXPECT_EQ(refused["code"], "E3003");
  EXPECT_EQ(refused["message"], "set_proxy_mode_android 仅支持 Android");
  EXPECT_TRUE(log_.contains("Setting proxy mode (Android file): direct"));
  const CommandAnswer invalid = call("set_proxy_mode_android", {{"mode", "x"}});
  EXPECT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.text, "Invalid proxy mode: x");
  EXPECT_TRUE(request_bodies(core, "PATCH").empty());
}

class ProxyStatusReport : public SystemTest {
 protected:
  // The TUN manager is one object for the whole process, so a flag left on would leak into the
  // next test's report.
  void TearDown() override {
    TunManager::instance().set_enabled(false);
    SystemTest::TearDown();
  }
};

TEST_F(ProxyStatusReport, FieldsFromTheCoreTheDesktopAndTheTunRecord) {
  const std::uint16_t mixed = free_port();
  // The core's own http port is not reported: every port key carries the mixed port.
  auto core = start_core(core_yaml("mixed-port: " + std::to_string(mixed) + "\nport: " +
                                   std::to_string(free_port()) + "\nallow-lan: true\n"));
  use_core(core);
  // The desktop proxy has a port of its own, 7897, which the report doesn't use: it only takes
  // from here whether the proxy is on.
  proxy_->set_outside({true, "127.0.0.1", 7897, ""});
  TunManager::instance().set_enabled(true);
  const Json status = ok("get_proxy_status");
  // Comparing the dumped text also pins the order of the keys, not just their values.
  EXPECT_EQ(status.dump(), Json({{"systemProxyEnabled", true}, {"tunEnabled", true}, {"mixedPort", mixed},
                                 {"httpPort", mixed}, {"socksPort", mixed}, {"allowLan", true}})
                               .dump());
}

TEST_F(ProxyStatusReport, SourcesThatCannotBeReadGiveDefaults) {
  proxy_->fail_read("no key");
  // With neither a core nor a readable desktop setting the report still succeeds: both switches
  // and allowLan are false and the three ports are the default 7890.
  EXPECT_EQ(ok("get_proxy_status").dump(),
            R"({"systemProxyEnabled":false,"tunEnabled":false,"mixedPort":7890,"httpPort":7890,"socksPort":7890,"allowLan":false})");
  EXPECT_TRUE(log_.events().empty());  // nothing is logged
  proxy_->fail_read("");
  proxy_->set_outside({false, "", 0, ""});
  // Reading works again here, so false now comes from the setting itself and not from the
  // fallback.
  EXPECT_FALSE(collect_proxy_status().system_proxy_enabled);
}

}  // namespace
}  // namespace pelio::test
