// What the controller relay lets an account have a core with the service's rights do: reloads,
// changes, downloads (one rule at START, at a reload and for the updates), WebSocket upgrades and
// the routes that would widen the core's reach, in every spelling the core's router and JSON
// decoder would take; the configuration the core gets at START and at each reload; the secret
// check; the core's announcement of its controller. Runs on both platforms.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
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

constexpr std::uint16_t core_port = 51234;
const CoreController core{core_port, "core-secret"};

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

std::string top_level_text(const std::string& yaml_text, std::string_view key) {
  const auto parsed = yaml::parse(yaml_text);
  if (!parsed || !*parsed) return "(unreadable)";
  const auto* value = (*parsed)->find(key);
  return value ? value->text() : "(none)";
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
  bool websocket = false;
};

TEST_F(Relay, WhatWouldWidenTheCoresReachIsRefusedAndTheRestPasses) {
  const std::string elsewhere = json_text(text_of(other()));
  const std::vector<Case> cases = {
      {"GET", "/proxies", "", 0, "", ""},
      {"PUT", "/proxies/GLOBAL", R"({"name":"HK 01"})", 0, "", ""},
      {"GET", "/proxies/a%2Fb/delay?timeout=5000&url=http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204", "", 0, "", ""},
      {"GET", "/traffic", "", 0, "", ""},
      {"DELETE", "/connections", "", 0, "", ""},
      {"GET", "/", "", 0, "", ""},
      {"GET", "/providers/proxies", "", 0, "", ""},
      {"GET", "/providers/proxies/sub/healthcheck", "", 0, "", ""},
      {"GET", "/group/auto/delay?timeout=5000&url=http%3A%2F%2Fcp.cloudflare.com", "", 0, "", ""},
      {"DELETE", "/proxies/auto", "", 0, "", ""},
      {"GET", "/dns/query?name=example.com", "", 0, "", ""},
      {"POST", "/cache/fakeip/flush", "", 0, "", ""},
      {"GET", "/ui/index.html", "", 0, "", ""},
      {"GET", "/configs", "", 0, "", ""},
      // Streams as WebSockets; nothing else is upgraded.
      {"GET", "/traffic?token=x", "", 0, "", "", true},
      {"GET", "/logs?level=debug", "", 0, "", "", true},
      {"GET", "/memory", "", 0, "", "", true},
      {"GET", "/connections?interval=500", "", 0, "", "", true},
      {"GET", "/proxies", "", 403, "WebSocket only on", "", true},
      {"GET", "/configs", "", 403, "WebSocket only on", "", true},
      {"GET", "/connections/abc", "", 403, "WebSocket only on", "", true},
      {"GET", "/traffic/x", "", 403, "WebSocket only on", "", true},
      // Beside the updates (the next test), nothing under /configs/ and no other change of
      // providers.
      {"GET", "/configs/geo", "", 0, "", ""},
      {"POST", "/configs/geo/x", "", 403, "no route /configs/geo", ""},
      {"POST", "/configs/other", "", 403, "no route /configs/other", ""},
      {"DELETE", "/configs/geo", "", 405, "", ""},
      {"POST", "/providers/proxies/sub", "", 405, "", ""},
      {"DELETE", "/providers/rules/ads", "", 405, "", ""},
      {"PUT", "/providers/proxies", "", 405, "", ""},
      // Routes the controller is not known to have.
      {"GET", "/debug/pprof/heap", "", 403, "no route /debug", ""},
      {"PUT", "/storage/x", "{}", 403, "no route /storage", ""},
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
      // Neither: the core reads its own copy (written by START) again.
      {"PUT", "/configs", R"({"path":"","payload":""})", 0, "", R"({"path":"","payload":""})"},
      // Inline reloads pass the START check or are refused (what passes: the next test).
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
    const auto decision = relay.decide({c.method, c.target, c.body, c.websocket}, core);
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

// One rule for what has the core download (from an address the account's configuration names,
// into a file it names): what START takes, a reload takes alike, and the updates that fetch
// again what the running configuration names pass; what START refuses, a reload refuses with
// the same words. An update names nothing but the route, and the core gets no body with it.
TEST_F(Relay, DownloadsAreTakenAtStartAtAReloadAndByTheUpdatesAlike) {
  struct Download {
    std::string config;
    std::string refused;  // part of START's refusal; empty: taken
    std::string method;   // the update that fetches it again (empty: none)
    std::string target;
  };
  const std::vector<Download> downloads = {
      {"geox-url:\n  mmdb: http://127.0.0.1:1/geoip.metadb\n  geosite: http://127.0.0.1:1/geosite.dat\n", "", "POST",
       "/configs/geo"},
      {"geo-auto-update: true\ngeo-update-interval: 1\n", "", "POST", "/Configs/Geo/"},
      {"proxy-providers:\n  sub: {type: http, url: 'http://127.0.0.1:1/sub', path: ./providers/sub.yaml, interval: 60}\n",
       "", "PUT", "/providers/proxies/sub"},
      {"proxy-providers:\n  a/b: {type: http, url: 'http://127.0.0.1:1/ab', path: ab.yaml}\n", "", "put",
       "/Providers/proxies/a%2Fb"},
      {"rule-providers:\n  ads: {type: http, behavior: domain, url: 'http://127.0.0.1:1/ads', path: rules/ads.yaml}\n", "",
       "PUT", "/providers/rules/ads"},
      // Where START refuses the file a download would write, a reload refuses it too.
      {"proxy-providers:\n  sub: {type: http, url: 'http://127.0.0.1:1/sub', path: ../../sub.yaml}\n",
       "outside the core's working folder", "", ""},
      {"rule-providers:\n  ads: {type: http, behavior: domain, url: 'http://127.0.0.1:1/a', Path: /x/ads.yaml}\n",
       "outside the core's working folder", "", ""},
      // A device in the folder is no file of it.
      {"proxy-providers:\n  sub: {type: http, url: 'http://127.0.0.1:1/sub', path: providers/NUL}\n",
       "names the device NUL, not a file", "", ""},
      {"rule-providers:\n  ads: {type: http, behavior: domain, url: 'http://127.0.0.1:1/a', path: 'COM1 .yaml'}\n",
       "names the device COM1, not a file", "", ""},
  };
  const auto relay = policy(own());
  for (const auto& d : downloads) {
    SCOPED_TRACE(d.config);
    const auto at_start = relayed_config(d.config, "core-secret", root_ / "core");
    const auto at_reload = relay.decide({"PUT", "/configs", R"({"payload":)" + json_text(d.config) + "}"}, core);
    if (d.refused.empty()) {
      EXPECT_TRUE(at_start.has_value()) << at_start.error();
      EXPECT_TRUE(std::holds_alternative<Forward>(at_reload)) << std::get<Refusal>(at_reload).message;
    } else {
      ASSERT_FALSE(at_start.has_value());
      EXPECT_NE(at_start.error().find(d.refused), std::string::npos) << at_start.error();
      ASSERT_TRUE(std::holds_alternative<Refusal>(at_reload));
      EXPECT_EQ(std::get<Refusal>(at_reload).message, (nlohmann::json{{"message", at_start.error()}}.dump()));
    }
    if (d.target.empty()) continue;
    const auto update = relay.decide({d.method, d.target, R"({"path":"C:\\elsewhere","payload":"x"})"}, core);
    ASSERT_TRUE(std::holds_alternative<Forward>(update)) << std::get<Refusal>(update).message;
    EXPECT_EQ(std::get<Forward>(update).target, d.target);
    EXPECT_EQ(std::get<Forward>(update).body, std::optional<std::string>(""));
  }
}

// Every text a reload hands the core, inline or read from the account's own file, is rewritten as
// at START: whatever controller and secret it names, the core is told the controller it already
// serves and the service's secret; controllers that would reach the core past the relay are
// refused. An account that could give the core a controller of its own would steer it unchecked.
TEST_F(Relay, EveryReloadGetsTheServicesControllerAndSecret) {
  struct Reload {
    std::string config;
    std::string refused;  // part of the refusal's message; empty: forwarded
  };
  const std::vector<Reload> reloads = {
      {"mixed-port: 7891\n", ""},
      {"mixed-port: 7891\nexternal-controller: 127.0.0.1:19999\nsecret: mine\n", ""},
      {"secret: mine\n", ""},
      {"external-controller: 0.0.0.0:80\n", ""},
      {"external-controller: '[::1]:19999'\nsecret: ''\n", ""},
      {"<<: {external-controller: '127.0.0.1:19999', secret: mine}\nmixed-port: 7891\n", ""},
      {"<<: [{secret: mine}, {external-controller: '127.0.0.1:19999'}]\n", ""},
      {"\"external-controller\": 127.0.0.1:19999\n'secret': mine\n", ""},
      {"external-controller-tls: 127.0.0.1:19999\nsecret: mine\n", "external-controller-tls would reach the core"},
      {"external-controller-unix: mine.sock\n", "external-controller-unix would reach the core"},
      {"external-controller-pipe: \\\\.\\pipe\\mine\n", "external-controller-pipe would reach the core"},
      {"<<: {external-controller-tls: '127.0.0.1:19999'}\n", "external-controller-tls would reach the core"},
      {"mixed-port: 80\nsecret: mine\n", "mixed-port uses port 80"},
  };
  for (const bool from_file : {false, true}) {
    for (const auto& r : reloads) {
      SCOPED_TRACE((from_file ? "file: " : "inline: ") + r.config);
      std::string body;
      if (from_file) {
        write(config(), r.config);
        body = R"({"Path":)" + json_text(text_of(config())) + "}";
      } else {
        body = R"({"payload":)" + json_text(r.config) + "}";
      }
      const auto decision = policy(own()).decide({"PUT", "/configs?force=true", body}, core);
      if (!r.refused.empty()) {
        ASSERT_TRUE(std::holds_alternative<Refusal>(decision));
        EXPECT_EQ(std::get<Refusal>(decision).status, 400U);
        EXPECT_TRUE(std::get<Refusal>(decision).message.starts_with(R"({"message":"Configuration refused: )"))
            << std::get<Refusal>(decision).message;
        EXPECT_NE(std::get<Refusal>(decision).message.find(r.refused), std::string::npos)
            << std::get<Refusal>(decision).message;
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<Forward>(decision)) << std::get<Refusal>(decision).message;
      const auto& forward = std::get<Forward>(decision);
      EXPECT_EQ(forward.target, "/configs?force=true");
      ASSERT_TRUE(forward.body.has_value());
      const auto sent = nlohmann::json::parse(*forward.body);
      EXPECT_EQ(sent.at("path"), "");
      const std::string payload = sent.at("payload").get<std::string>();
      // The core reads it as YAML: exactly one controller and one secret, the service's.
      const auto parsed = yaml::parse(payload);
      ASSERT_TRUE(parsed && *parsed) << payload;
      std::vector<std::string> names;
      for (const auto& [key, value] : (*parsed)->entries()) names.push_back(key.text());
      EXPECT_EQ(std::ranges::count(names, "external-controller"), 1) << payload;
      EXPECT_EQ(std::ranges::count(names, "secret"), 1) << payload;
      EXPECT_EQ(top_level_text(payload, "external-controller"), "127.0.0.1:" + std::to_string(core_port)) << payload;
      EXPECT_EQ(top_level_text(payload, "secret"), "core-secret") << payload;
      EXPECT_EQ(payload.find("19999"), std::string::npos) << payload;
      EXPECT_EQ(payload.find("mine"), std::string::npos) << payload;
      EXPECT_EQ(payload.find("0.0.0.0"), std::string::npos) << payload;
      if (r.config.find("mixed-port") != std::string::npos) {
        EXPECT_EQ(top_level_text(payload, "mixed-port"), "7891") << payload;
      }
    }
  }
}

// The account's file is checked again when it is reloaded: changed since START, or owned by
// another account, it is refused.
TEST_F(Relay, TheAccountsOwnFileIsCheckedAgainAtEachReload) {
  const std::string body = R"({"path":)" + json_text(text_of(config())) + "}";
  const std::uint32_t owner = own();
  write(config(), "mixed-port: 7890\nexternal-ui: ../../../Windows\n");
  auto decision = policy(own()).decide({"PUT", "/configs", body}, core);
  ASSERT_TRUE(std::holds_alternative<Refusal>(decision));
  EXPECT_NE(std::get<Refusal>(decision).message.find("external-ui"), std::string::npos);

  write(config(), "mixed-port: 7890\n");
  decision = policy(own() + 1).decide({"PUT", "/configs", body}, core);
  ASSERT_TRUE(std::holds_alternative<Refusal>(decision));
  EXPECT_NE(std::get<Refusal>(decision).message.find("not owned by the caller"), std::string::npos);

  std::filesystem::remove(config());
  decision = policy(owner).decide({"PUT", "/configs", body}, core);
  ASSERT_TRUE(std::holds_alternative<Refusal>(decision));
  EXPECT_NE(std::get<Refusal>(decision).message.find("not found"), std::string::npos);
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
