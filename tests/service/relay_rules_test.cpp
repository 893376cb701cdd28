// What the controller relay lets an account have a core with the service's rights do: reloads,
// changes and the routes that would widen the core's reach, in every spelling the core's router and
// JSON decoder would take; the configuration the core gets; the secret check; the core's
// announcement of its controller. Runs on both platforms.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "platform/file_access.h"
#include "relay/relay_rules.h"
#include "utils/path_text.h"
#include "utils/yaml.h"

namespace pelio::helper::relay {
namespace {

void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("pelio-relay-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root_ / "core");
    write(config(), "mixed-port: 7890\nexternal-controller: 127.0.0.1:9097\nsecret: s3cret\n");
    write(other(), "mixed-port: 7890\n");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path config() const { return root_ / "runtime.yaml"; }
  std::filesystem::path other() const { return root_ / "other account.yaml"; }
  std::string text_of(const std::filesystem::path& path) const { return path_to_utf8(path); }
  RelayPolicy policy(std::uint32_t owner) const { return RelayPolicy(text_of(config()), owner, root_ / "core"); }
  std::uint32_t own() const { return platform::inspect_without_following(config()).value().owner; }

  std::filesystem::path root_;
};

struct Case {
  std::string method;
  std::string target;
  std::string body;
  unsigned refused = 0;     // 0: forwarded
  std::string message;      // part of the refusal's message
  std::string forwarded;    // the body the core gets, when it is not the request's own
};

TEST_F(Relay, WhatWouldWidenTheCoresReachIsRefusedAndTheRestPasses) {
  const std::string path = json_text(text_of(config()));
  const std::string elsewhere = json_text(text_of(other()));
  const std::vector<Case> cases = {
      {"GET", "/proxies", "", 0, "", ""},
      {"PUT", "/proxies/GLOBAL", R"({"name":"HK 01"})", 0, "", ""},
      {"GET", "/proxies/a%2Fb/delay?timeout=5000&url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204", "", 0, "", ""},
      {"GET", "/traffic", "", 0, "", ""},
      {"DELETE", "/connections", "", 0, "", ""},
      {"PUT", "/providers/proxies/sub", "", 0, "", ""},
      {"GET", "/configs", "", 0, "", ""},
      // Reloads of another file, however the route and the field are spelled.
      {"PUT", "/configs", R"({"path":)" + elsewhere + "}", 400, "a reload may read only the file", ""},
      {"PUT", "/configs?force=true", R"({"PATH":)" + elsewhere + "}", 400, "a reload may read only the file", ""},
      {"PUT", "/configs", "{\"p\xC9\x91th\":" + elsewhere + ",\"p\xE2\x84\xAAth\":1}", 0, "", R"({"path":"","payload":""})"},
      {"PUT", "/%63onfigs/", R"({"path":)" + elsewhere + "}", 400, "a reload may read only the file", ""},
      {"PUT", "//configs/.", R"({"path":)" + elsewhere + "}", 400, "a reload may read only the file", ""},
      {"put", "/configs", R"({"path":)" + elsewhere + "}", 400, "a reload may read only the file", ""},
      {"PUT", "/configs", R"({"path":"x","Path":"y"})", 400, "Body invalid", ""},
      {"PUT", "/configs", R"({"path":42})", 400, "Body invalid", ""},
      {"PUT", "/configs", "not json", 400, "Body invalid", ""},
      // The account's own file is read again by the service and handed over as text.
      {"PUT", "/configs", R"({"path":)" + path + "}", 0, "",
       R"({"path":"","payload":"mixed-port: 7890\nexternal-controller: 127.0.0.1:9097\nsecret: s3cret\n"})"},
      {"PUT", "/configs", R"({"path":"","payload":""})", 0, "", R"({"path":"","payload":""})"},
      // Inline reloads pass the START check or are refused.
      {"PUT", "/configs", R"({"payload":"mixed-port: 7891\n"})", 0, "", R"({"path":"","payload":"mixed-port: 7891\n"})"},
      {"PUT", "/configs?force=true", R"({"payload":"mixed-port: 80\n"})", 400, "Configuration refused: mixed-port uses port 80", ""},
      {"PUT", "/configs", R"({"path":"x","Payload":"rule-providers:\n  r: {type: file, path: ../../x.yaml}\n"})", 400,
       "outside the core's working folder", ""},
      {"PUT", "/configs", R"({"payload":"proxies:\n  - {name: a, type: trojan, server: h, port: 1, password: p, ca: ../../../x}\n"})",
       400, "outside the core's working folder", ""},
      // Changes: only what the START check allows, under the names the core would read them.
      {"PATCH", "/configs", R"({"mixed-port":80})", 400, "mixed-port uses port 80", ""},
      {"PATCH", "/configs", R"({"Mixed-Port":443})", 400, "mixed-port uses port 443", ""},
      {"PATCH", "/configs", "{\"\xE2\x84\xAA\":1,\"soc\xE2\x84\xAAs-port\":53}", 400, "socks-port uses port 53", ""},
      {"PATCH", "/configs", R"({"mixed-port":"8080"})", 400, "not a port number", ""},
      {"PATCH", "/configs", R"({"port":70000})", 400, "not a port number", ""},
      {"PATCH", "/configs", R"({"tuic-server":{"enable":true,"listen":"0.0.0.0:443"}})", 400, "only root may configure", ""},
      {"PATCH", "/configs", R"({"mixed-port":1,"MIXED-PORT":7891})", 400, "Body invalid", ""},
      {"PATCH", "/configs", R"({"mode":"Global","tun":{"enable":true},"external-controller":"0.0.0.0:80"})", 0, "",
       R"({"mode":"Global","tun":{"enable":true}})"},
      {"PATCH", "/configs", R"({"mixed-port":7891,"tuic-server":null})", 0, "", R"({"mixed-port":7891,"tuic-server":null})"},
      {"DELETE", "/configs", "", 405, "", ""},
      // Routes that would have the core leave the service's hold.
      {"POST", "/upgrade", "", 403, "upgrade", ""},
      {"POST", "/upgrade/ui", "", 403, "upgrade", ""},
      {"POST", "/Restart", R"({"path":"C:\\x.exe"})", 403, "", ""},
      {"POST", "/%72estart", "", 403, "", ""},
      {"GET", "/../configs", "", 400, "", ""},
      {"PUT", "http://127.0.0.1/configs", R"({"path":)" + elsewhere + "}", 400, "", ""},
  };
  const auto relay = policy(own());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const auto decision = relay.decide(c.method, c.target, c.body);
    if (c.refused == 0) {
      ASSERT_TRUE(std::holds_alternative<Forward>(decision)) << std::get<Refusal>(decision).message;
      const auto& forward = std::get<Forward>(decision);
      if (c.forwarded.empty()) {
        EXPECT_EQ(forward.target, c.target);
        EXPECT_FALSE(forward.body.has_value());
      } else {
        EXPECT_EQ(forward.target, c.target.substr(0, c.target.find('?')) == "/configs" ? c.target : "/configs");
        EXPECT_EQ(forward.body, c.forwarded);
      }
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Refusal>(decision));
    const auto& refusal = std::get<Refusal>(decision);
    EXPECT_EQ(refusal.status, c.refused);
    if (c.refused != 405) {
      EXPECT_TRUE(refusal.message.starts_with(R"({"message":")")) << refusal.message;
    }
    EXPECT_NE(refusal.message.find(c.message), std::string::npos) << refusal.message;
  }
}

// The account's file is checked again when it is reloaded: changed since START, or owned by
// another account, it is refused.
TEST_F(Relay, TheAccountsOwnFileIsCheckedAgainAtEachReload) {
  const std::string body = R"({"path":)" + json_text(text_of(config())) + "}";
  const std::uint32_t owner = own();
  write(config(), "mixed-port: 7890\nexternal-ui: ../../../Windows\n");
  auto decision = policy(own()).decide("PUT", "/configs", body);
  ASSERT_TRUE(std::holds_alternative<Refusal>(decision));
  EXPECT_NE(std::get<Refusal>(decision).message.find("external-ui"), std::string::npos);

  write(config(), "mixed-port: 7890\n");
  decision = policy(own() + 1).decide("PUT", "/configs", body);
  ASSERT_TRUE(std::holds_alternative<Refusal>(decision));
  EXPECT_NE(std::get<Refusal>(decision).message.find("not owned by the caller"), std::string::npos);

  std::filesystem::remove(config());
  decision = policy(owner).decide("PUT", "/configs", body);
  ASSERT_TRUE(std::holds_alternative<Refusal>(decision));
  EXPECT_NE(std::get<Refusal>(decision).message.find("not found"), std::string::npos);
}

std::string top_level_text(const std::string& yaml_text, std::string_view key) {
  const auto parsed = yaml::parse(yaml_text);
  if (!parsed || !*parsed) return "(unreadable)";
  const auto* value = (*parsed)->find(key);
  return value ? value->text() : "(none)";
}

TEST(RelayedConfig, TheCoreGetsTheServicesControllerAndTheAccountKeepsItsOwn) {
  const auto relayed = relayed_config(
      "mixed-port: 7890\nexternal-controller: 127.0.0.1:9097\nsecret: '0123'\ntun: {enable: true}\n", "core-secret",
      "/run/core-1000");
  ASSERT_TRUE(relayed.has_value()) << relayed.error();
  ASSERT_TRUE(relayed->controller.has_value());
  EXPECT_EQ(relayed->controller->host, "127.0.0.1");
  EXPECT_EQ(relayed->controller->port, 9097);
  EXPECT_EQ(relayed->controller->secret, "0123");
  EXPECT_EQ(top_level_text(relayed->text, "external-controller"), "127.0.0.1:0");
  EXPECT_EQ(top_level_text(relayed->text, "secret"), "core-secret");
  EXPECT_EQ(top_level_text(relayed->text, "mixed-port"), "7890");
  EXPECT_EQ(relayed->text.find("0123"), std::string::npos);

  // A controller merged in counts as the core would take it; the merged copy goes.
  const auto merged = relayed_config("<<: {external-controller: '[::1]:9090', secret: m}\n", "c", "/run/core-1000");
  ASSERT_TRUE(merged.has_value()) << merged.error();
  ASSERT_TRUE(merged->controller.has_value());
  EXPECT_EQ(merged->controller->host, "::1");
  EXPECT_EQ(merged->controller->secret, "m");
  EXPECT_EQ(merged->text.find("9090"), std::string::npos) << merged->text;

  const auto none = relayed_config("mixed-port: 7890\nsecret: x\n", "c", "/run/core-1000");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->controller.has_value());
  EXPECT_EQ(top_level_text(none->text, "secret"), "(none)");
  EXPECT_EQ(top_level_text(none->text, "external-controller"), "(none)");
}

TEST(RelayedConfig, ControllersThatWouldReachTheCoreDirectlyAreRefused) {
  for (const char* config : {"external-controller-tls: 127.0.0.1:9443\n", "external-controller-unix: mihomo.sock\n",
                             "external-controller-pipe: \\\\.\\pipe\\mihomo\n",
                             "<<: {external-controller-pipe: '\\\\.\\pipe\\x'}\nexternal-controller: 127.0.0.1:9090\n"}) {
    const auto relayed = relayed_config(config, "c", "/run/core-1000");
    ASSERT_FALSE(relayed.has_value()) << config;
    EXPECT_TRUE(relayed.error().starts_with("Configuration refused: external-controller-")) << relayed.error();
  }
  // Set to nothing, they open nothing.
  EXPECT_TRUE(relayed_config("external-controller-tls: ''\nexternal-controller-unix: ~\n", "c", "/run/core-1000"));
}

TEST(RelayRules, TheSecretIsCheckedAsTheCoreChecksIt) {
  struct Check {
    std::string_view secret, authorization, target;
    bool websocket, allowed;
  };
  for (const auto& c : std::vector<Check>{
           {"", "", "/proxies", false, true},
           {"s3", "Bearer s3", "/proxies", false, true},
           {"s3", "bearer s3", "/proxies", false, false},
           {"s3", "Bearer s3 ", "/proxies", false, false},
           {"s3", "Bearer s", "/proxies", false, false},
           {"s3", "", "/proxies?token=s3", false, false},  // plain requests ignore the token
           {"s3", "", "/traffic?token=s3", true, true},
           {"s3", "", "/traffic?token=s%33", true, true},
           {"s3", "Bearer s3", "/traffic?token=x", true, false},  // a token given is the one compared
           {"s3", "Bearer s3", "/traffic?token=", true, true},
           {"s3", "", "/traffic?token=s3x", true, false},
       }) {
    EXPECT_EQ(authorized(c.secret, c.authorization, c.target, c.websocket), c.allowed)
        << c.secret << " | " << c.authorization << " | " << c.target;
  }
  EXPECT_EQ(without_token("/traffic?token=s3"), "/traffic");
  EXPECT_EQ(without_token("/logs?level=info&token=s3&format=structured"), "/logs?level=info&format=structured");
  EXPECT_EQ(without_token("/connections?%74oken=s3&interval=500"), "/connections?interval=500");
}

TEST(RelayRules, OnlyTheCoresOwnAnnouncementGivesItsPort) {
  EXPECT_EQ(announced_controller_port("RESTful API listening at: 127.0.0.1:53211"), 53211);
  EXPECT_EQ(announced_controller_port(
                R"(time="2025-02-08T23:28:08.123456789+08:00" level=info msg="RESTful API listening at: 127.0.0.1:9090")"),
            9090);
  for (const char* line : {R"(time="x" level=warning msg="RESTful API listening at: 127.0.0.1:9090")",
                           R"(time="x" level=info msg="[TCP] HK RESTful API listening at: 127.0.0.1:9090")",
                           "proxy RESTful API listening at: 127.0.0.1:9090", "RESTful API listening at: 127.0.0.1:0",
                           "RESTful API listening at: 127.0.0.1:99999", "RESTful API listening at: 127.0.0.1:90 90",
                           "RESTful API listening at: 0.0.0.0:9090"}) {
    EXPECT_FALSE(announced_controller_port(line).has_value()) << line;
  }
  EXPECT_NE(fresh_secret(), fresh_secret());
  EXPECT_EQ(fresh_secret().size(), 64U);
}

}  // namespace
}  // namespace pelio::helper::relay
