/*
 * Tests how runtime.yaml is made from sub.yaml, the user's settings and the custom rules, and how
 * the controller port and secret are read back from it. Most tests write a subscription through
 * generate() and compare the resulting text or its log lines. The liveness answer decides much of
 * the outcome: with a core running, ports aren't probed, and the ports and secret of the file
 * being replaced are kept. State left in the data folder therefore matters, and tests remove
 * runtime.yaml where they need a fresh start.
 */
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "config/mihomo/controller_access.h"
#include "config/mihomo/custom_rules.h"
#include "config/mihomo/ports.h"
#include "config/mihomo/runtime_config.h"
#include "kit/log_capture.h"
#include "mihomo_fixture.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::PortHolder;

// The built-in DNS section; its listener answers this computer only unless LAN sharing is on.
std::string dns_block(bool ipv6, std::string_view listen = "127.0.0.1:1053") {
  // Differs from the default override file in its layout, since list items aren't indented under
  // their key, in the place of fake-ip-filter, and in proxy-server-nameserver, which the generator
  // adds. The parentheses around the choice of "true" or "false" are needed because + binds
  // tighter than ?:.
  return "dns:\n"
         "  enable: true\n"
         "  listen: " + std::string(listen) + "\n"
         "  ipv6: " +
         (ipv6 ? "true" : "false") +
         "\n"
         "  enhanced-mode: fake-ip\n"
         "  fake-ip-range: 198.18.0.1/16\n"
         "  default-nameserver:\n"
         "  - 223.5.5.5\n"
         "  - 119.29.29.29\n"
         "  - 8.8.8.8\n"
         "  nameserver:\n"
         "  - https://doh.pub/dns-query\n"
         "  - https://dns.alidns.com/dns-query\n"
         "  - https://doh.360.cn/dns-query\n"
         "  fallback:\n"
         "  - https://1.1.1.1/dns-query\n"
         "  - https://dns.google/dns-query\n"
         "  - https://dns.quad9.net/dns-query\n"
         "  fake-ip-filter:\n"
         "  - '*.lan'\n"
         "  - '*.local'\n"
         "  - '*.localhost'\n"
         "  - '*.localdomain'\n"
         "  - localhost.ptlogin2.qq.com\n"
         "  - +.stun.*.*\n"
         "  - +.stun.*.*.*\n"
         "  - +.stun.*.*.*.*\n"
         "  - +.stun.*.*.*.*.*\n"
         "  - lens.l.google.com\n"
         "  - stun.l.google.com\n"
         "  - time.windows.com\n"
         "  - time.apple.com\n"
         "  - time.asia.apple.com\n"
         "  - ntp.*.com\n"
         "  - '*.msftncsi.com'\n"
         "  - '*.msftconnecttest.com'\n"
         "  - '*.msftncs.com'\n"
         "  proxy-server-nameserver:\n"
         "  - 8.8.8.8\n"
         "  - 1.1.1.1\n"
         "  - 223.5.5.5\n"
         "  - 119.29.29.29\n"
         "  fallback-filter:\n"
         "    geoip: true\n"
         "    geoip-code: CN\n"
         "    ipcidr:\n"
         "    - 240.0.0.0/4\n"
         "    domain:\n"
         "    - +.google.com\n"
         "    - +.facebook.com\n"
         "    - +.youtube.com\n"
         "    - +.twitter.com\n"
         "    - +.github.com\n";
}

// These two make up the tail of most expected documents. Keys the subscription lacks are added at
// the end in a fixed order: dns, unified-delay, allow-lan, then mixed-port and
// external-controller. A key it already has keeps its place, so the order of the pieces joined in
// a case shows which keys were added.
const std::string dns = dns_block(true);
const std::string switches = "unified-delay: true\nallow-lan: false\n";

class MihomoRuntime : public test::MihomoTest {
 protected:
  // Goes through the real file, so reading and parsing the subscription are part of each test. An
  // earlier runtime.yaml is left in place on purpose, because its ports and secret can affect the
  // result.
  Result<void> generate(const std::string& sub) {
    write_file(sub_file(), sub);
    return generate_runtime_config();
  }
};

// sub.yaml fixtures and the runtime.yaml each gives, with the core running (so ports are kept as
// they stand) and a secret of the subscription's own (so the text is fixed).
TEST_F(MihomoRuntime, FixturesGiveTheirRuntimeDocuments) {
  // Without custom lists a case runs with no rules file at all, and without a settings function it
  // runs with the default UserSettings.
  struct Case {
    std::string_view name;
    std::string sub;
    std::string expected;
    std::optional<CustomRules> custom = std::nullopt;
    std::function<void(UserSettings&)> settings = nullptr;
  };
  // Rule edits run in the order delete, prepend, append. In the second case the pattern
  // "DOMAIN,ads.example" also removes the ads.example.org rule, as it is a substring of it, while
  // the number 42 isn't a string and stays. P1 and P2 then go first, and A and '123' go before the
  // first "MATCH," rule. As deletion comes first, an empty pattern can't remove added rules; as
  // prepending comes before appending, a prepended "MATCH,DIRECT" is the catch-all that A has to
  // precede.
  const Case cases[] = {
      {"passthrough keeps order, styles and quoted texts",
       "mixed-port: 7890\n"
       "secret: s3cret\n"
       "mode: rule\n"
       "external-controller: 0.0.0.0:9090\n"
       "proxies:\n"
       "- name: node-1\n"
       "  type: ss\n"
       "  server: 127.0.0.1\n"
       "  port: 8388\n"
       "  password: '123456'\n"
       "  udp: true\n"
       "- {name: node-2, type: trojan, server: 127.0.0.1, port: 443, password: \"true\"}\n"
       "- name: node-3\n"
       "  password: 'null'\n"
       "  obfs-password: \"0x1F\"\n"
       "proxy-groups:\n"
       "- name: PROXY\n"
       "  type: select\n"
       "  proxies: [node-1, node-2]\n"
       "rules:\n"
       "- DOMAIN-SUFFIX,example.com,PROXY\n"
       "- MATCH,PROXY\n",
       "mixed-port: 7890\n"
       "secret: s3cret\n"
       "mode: rule\n"
       "external-controller: 127.0.0.1:9090\n"
       "proxies:\n"
       "- name: node-1\n"
       "  type: ss\n"
       "  server: 127.0.0.1\n"
       "  port: 8388\n"
       "  password: '123456'\n"
       "  udp: true\n"
       "- {name: node-2, type: trojan, server: 127.0.0.1, port: 443, password: \"true\"}\n"
       "- name: node-3\n"
       "  password: 'null'\n"
       "  obfs-password: \"0x1F\"\n"
       "proxy-groups:\n"
       "- name: PROXY\n"
       "  type: select\n"
       "  proxies: [node-1, node-2]\n"
       "rules:\n"
       "- DOMAIN-SUFFIX,example.com,PROXY\n"
       "- MATCH,PROXY\n" +
           dns + switches},
      {"custom rules: delete by substring, prepend first, append before MATCH",
       "secret: s\n"
       "rules:\n"
       "- DOMAIN,ads.example,REJECT\n"
       "- DOMAIN,ads.example.org,DIRECT\n"
       "- 42\n"
       "- IP-CIDR,10.0.0.0/8,DIRECT\n"
       "- MATCH,PROXY\n"
       "- DOMAIN,late.example,DIRECT\n",
       "secret: s\n"
       "rules:\n"
       "- P1\n"
       "- P2\n"
       "- 42\n"
       "- IP-CIDR,10.0.0.0/8,DIRECT\n"
       "- A\n"
       "- '123'\n"
       "- MATCH,PROXY\n"
       "- DOMAIN,late.example,DIRECT\n" +
           dns + switches + "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\n",
       CustomRules{{"P1", "P2"}, {"A", "123"}, {"DOMAIN,ads.example"}}},
      {"no catch-all: lower case and bare MATCH don't count, appended rules go last",
       "secret: s\nrules:\n- match,DIRECT\n- MATCH\n",
       "secret: s\nrules:\n- match,DIRECT\n- MATCH\n- A\n- B\n" + dns + switches +
           "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\n",
       CustomRules{{}, {"A", "B"}, {"MATCH,"}}},
      {"a prepended catch-all takes the appended rules before it",
       "secret: s\nrules:\n- DOMAIN,x.example,DIRECT\n- MATCH,PROXY\n",
       "secret: s\nrules:\n- A\n- MATCH,DIRECT\n- DOMAIN,x.example,DIRECT\n- MATCH,PROXY\n" + dns + switches +
           "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\n",
       CustomRules{{"MATCH,DIRECT"}, {"A"}, {}}},
      {"an empty delete entry removes every string rule, not the added ones",
       "secret: s\nrules:\n- X\n- 7\n- !custom MATCH,Y\n",
       "secret: s\nrules:\n- P\n- 7\n- A\n" + dns + switches + "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\n",
       CustomRules{{"P"}, {"A"}, {""}}},
      {"no rules key: none is made", "secret: s\nrules-x: []\n",
       "secret: s\nrules-x: []\n" + dns + switches + "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\n",
       CustomRules{{"P"}, {"A"}, {}}},
      {"rules that are not a list are left alone", "secret: s\nrules: {a: 1}\n",
       "secret: s\nrules: {a: 1}\n" + dns + switches + "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\n",
       CustomRules{{"P"}, {"A"}, {}}},
      {"mixin holding only dns goes; the last key takes its place",
       "secret: s\nmixin:\n  dns: {enable: false}\nmode: rule\nlog-level: info\n",
       "secret: s\nlog-level: info\nmode: rule\n" + dns + switches + "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\n"},
      {"mixin with more than dns keeps the rest",
       "secret: s\nmixin: {dns: {enable: false}, hosts: {a.lan: 10.0.0.1}, sniffer: {enable: true}}\n",
       "secret: s\nmixin: {sniffer: {enable: true}, hosts: {a.lan: 10.0.0.1}}\n" + dns + switches +
           "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\n"},
      {"a tagged mixin is not looked into", "secret: s\nmixin: !extra {dns: {enable: false}}\n",
       "secret: s\nmixin: !extra {dns: {enable: false}}\n" + dns + switches +
           "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\n"},
      {"a subscription dns is replaced in its place",
       "secret: s\ndns:\n  enable: true\n  nameserver: [tls://dns.example]\nmode: global\n",
       "secret: s\n" + dns_block(false, "0.0.0.0:1053") + "mode: global\nunified-delay: true\nallow-lan: true\n" +
           "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\n",
       std::nullopt,
       [](UserSettings& s) {
         // Shows up as "ipv6: false" in the dns section, which takes the place of the
         // subscription's own, before "mode".
         s.proxy.ipv6 = false;
         s.proxy.allow_lan = true;
       }},
      {"TUN on replaces the subscription's tun with exactly seven keys",
       "secret: s\ntun:\n  enable: false\n  device: utun9\n  stack: mixed\nmode: rule\n",
       "secret: s\ntun:\n  enable: true\n  stack: system\n  auto-route: false\n  strict-route: false\n"
       "  auto-detect-interface: true\n  dns-hijack:\n  - any:53\n  - tcp://any:53\n  mtu: 1500\nmode: rule\n" +
           dns + switches + "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\n",
       std::nullopt,
       [](UserSettings& s) {
         // The subscription's tun isn't merged: its "device" is gone from the result, and "stack:
         // mixed" gives way to the value set below. The seventh key, auto-detect-interface, is
         // written as true without being set here.
         s.tun.enable = true;
         s.tun.stack = "system";
         s.tun.auto_route = false;
         s.tun.strict_route = false;
         s.tun.dns_hijack = {"any:53", "tcp://any:53"};
         s.tun.mtu = 1500;
       }},
      {"TUN off leaves the subscription's tun alone", "secret: s\ntun: {enable: true, device: utun9}\n",
       "secret: s\ntun: {enable: true, device: utun9}\n" + dns + switches +
           "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\n"},
      {"ports that are no ports fall back to the settings",
       "secret: s\nmixed-port: '7891'\nexternal-controller: 127.0.0.1:abc\n",
       "secret: s\nmixed-port: 7000\nexternal-controller: 127.0.0.1:9000\n" + dns + switches, std::nullopt,
       [](UserSettings& s) {
         // Both values in the subscription are refused: '7891' is quoted and so a text, not a
         // number, and "abc" is no port. The settings' ports are written in the places of the old
         // keys.
         s.proxy.mixed_port = 7000;
         s.proxy.controller_port = 9000;
       }},
      {"a mixed port beyond 65535 and a numeric controller fall back too",
       "secret: s\nmixed-port: 70000\nexternal-controller: 9091\n",
       "secret: s\nmixed-port: 7000\nexternal-controller: 127.0.0.1:9000\n" + dns + switches, std::nullopt,
       [](UserSettings& s) {
         // 70000 doesn't fit a port, and a bare 9091 is a number where the controller has to be a
         // text. The case after this one shows what is accepted: 0x1EE3 is 4096 + 3584 + 224 + 3 =
         // 7907, and ':+9092' gives 9092.
         s.proxy.mixed_port = 7000;
         s.proxy.controller_port = 9000;
       }},
      {"hex and signed spellings are read as ports", "secret: s\nmixed-port: 0x1EE3\nexternal-controller: ':+9092'\n",
       "secret: s\nmixed-port: 7907\nexternal-controller: 127.0.0.1:9092\n" + dns + switches},
      {"a top-level list is written unchanged", "- a\n- 'b'\n", "- a\n- 'b'\n"},
      {"an empty subscription is null", "# nothing here\n", "null\n"},
      {"a tagged top-level mapping is looked through", "--- !doc\nsecret: s\n",
       "!doc\nsecret: s\n" + dns + switches + "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installs a new fake for each case, so the count of questions checked at the end starts from
    // zero.
    set_core_alive(true);
    UserSettings settings;
    if (c.settings) c.settings(settings);
    save_settings(settings);
    // The cases share one data folder, so the rules of an earlier case would otherwise be applied
    // to this one.
    fs::remove(rules_file());
    fs::remove(runtime_file());  // no file a running core was started with: the document's ports stand
    if (c.custom) {
      ASSERT_TRUE(write_custom_rules_file(*c.custom).has_value());
    }
    auto generated = generate(c.sub);
    ASSERT_TRUE(generated.has_value()) << generated.error().message_text();
    EXPECT_EQ(read_file(runtime_file()), c.expected);
    // One answer has to serve the whole generation: with a second question, the core could stop in
    // between and ports and secret would be decided on different grounds. The list and the empty
    // subscription ask once as well.
    EXPECT_EQ(liveness().questions, 1);
  }
}

TEST_F(MihomoRuntime, LogLines) {
  UserSettings settings;
  settings.tun.enable = true;
  save_settings(settings);
  // The last log line counts the entries of these lists, not the changes made: the subscription
  // below has no rules, yet 2, 1 and 3 are reported.
  ASSERT_TRUE(write_custom_rules_file(CustomRules{{"P1", "P2"}, {"A"}, {"x", "y", "z"}}).has_value());
  set_core_alive(true);
  LogCapture logs;
  ASSERT_TRUE(generate("secret: s\nmixin: {dns: {}}\n").has_value());
  for (const char* line : {"TUN config injected into runtime.yaml", "Removed mixin.dns from runtime config",
                           "Applied DNS override to runtime config", "Injected proxy-server-nameserver into dns",
                           "[generate_runtime_config] Core running, keeping ports: mixed=7890, controller=9090",
                           "Runtime config generated with 2 prepend, 1 append, 3 delete rules"}) {
    EXPECT_EQ(logs.with_message(line).size(), 1u) << line;
  }
  EXPECT_EQ(logs.with_message("Loading subscription from: \"" + sub_file().string() + "\"").size(), 1u);

  // A top-level list: TUN is still reported and the core still asked; nothing else happens.
  logs.clear();
  // A new fake again, so that the question counted below belongs to the second generation alone.
  set_core_alive(true);
  ASSERT_TRUE(generate("[1, 2]\n").has_value());
  EXPECT_EQ(read_file(runtime_file()), "[1, 2]\n");
  EXPECT_EQ(logs.with_message("TUN config injected into runtime.yaml").size(), 1u);
  EXPECT_FALSE(logs.contains("Applied DNS override"));
  EXPECT_EQ(liveness().questions, 1);
}

TEST_F(MihomoRuntime, BusyPortsMoveAndTheControllerAvoidsTheMixedPort) {
  // Five ports in a row, base to base + 4, are free at this point. With base then held, the next
  // choices are known in advance.
  const std::uint16_t base = test::free_port_with_room(4);
  PortHolder busy(base);
  ASSERT_TRUE(busy.held());
  const std::string p = std::to_string(base), p1 = std::to_string(base + 1), p2 = std::to_string(base + 2);
  LogCapture logs;
  // No core is running here, so the ports are probed. The mixed port finds base held and moves to
  // base + 1. The controller asked for that very port, which nothing listens on yet, but it now
  // belongs to the mixed port, so the controller moves on to base + 2. This needs the mixed port
  // to be settled first.
  ASSERT_TRUE(generate("secret: s\nmixed-port: " + p + "\nexternal-controller: 127.0.0.1:" + p1 + "\n").has_value());
  EXPECT_EQ(read_file(runtime_file()),
            "secret: s\nmixed-port: " + p1 + "\nexternal-controller: 127.0.0.1:" + p2 + "\n" + dns + switches);
  EXPECT_EQ(logs.count(LogLevel::Warn, "[generate_runtime_config] mixed-port " + p + " is occupied, searching alternative..."), 1u);
  EXPECT_EQ(logs.count(LogLevel::Warn, "[generate_runtime_config] controller port " + p1 + " is occupied, searching alternative..."), 1u);
  EXPECT_EQ(logs.with_message("[generate_runtime_config] mixed-port: " + p + " -> " + p1).size(), 1u);
  EXPECT_EQ(logs.with_message("[generate_runtime_config] controller port: " + p1 + " -> " + p2).size(), 1u);
  // The move is kept for the page, which names the port in use.
  const auto move = last_mixed_port_move();
  ASSERT_TRUE(move.has_value());
  // Keeps the port asked for next to the one written, as runtime.yaml itself holds only the
  // latter.
  EXPECT_EQ(move->wanted, base);
  EXPECT_EQ(move->used, base + 1);

  // While the core runs nothing is probed: the file keeps the ports of the one being replaced,
  // where the running core listens, whatever the new subscription names.
  set_core_alive(true);
  // The two warnings from the first generation would otherwise spoil the check that this one gives
  // none.
  logs.clear();
  // The subscription now names the held port for both keys, yet base + 1 and base + 2 stay, read
  // from the runtime.yaml that is about to be replaced.
  ASSERT_TRUE(generate("secret: s\nmixed-port: " + p + "\nexternal-controller: 0.0.0.0:" + p + "\n").has_value());
  EXPECT_EQ(read_file(runtime_file()),
            "secret: s\nmixed-port: " + p1 + "\nexternal-controller: 127.0.0.1:" + p2 + "\n" + dns + switches);
  EXPECT_EQ(logs.count(LogLevel::Warn, ""), 0u);
  // Without a file being replaced the document's ports are written as they are.
  fs::remove(runtime_file());
  ASSERT_TRUE(generate("secret: s\nmixed-port: " + p + "\nexternal-controller: 0.0.0.0:" + p + "\n").has_value());
  EXPECT_EQ(read_file(runtime_file()),
            "secret: s\nmixed-port: " + p + "\nexternal-controller: 127.0.0.1:" + p + "\n" + dns + switches);
  // A replaced file whose ports are garbled (hostile or hand-edited) gives none: the document's stand.
  write_file(runtime_file(), "mixed-port: 99999\nexternal-controller: [oops\n");
  ASSERT_TRUE(generate("secret: s\nmixed-port: " + p + "\nexternal-controller: 0.0.0.0:" + p + "\n").has_value());
  EXPECT_EQ(read_file(runtime_file()),
            "secret: s\nmixed-port: " + p + "\nexternal-controller: 127.0.0.1:" + p + "\n" + dns + switches);
}

TEST_F(MihomoRuntime, FreePortsStayWithoutALogLine) {
  // Plants an earlier move, so that the last check shows it being cleared and not merely absent
  // from the start.
  record_mixed_port_move(MixedPortMove{7890, 7891});
  // Two separate runs of free ports, so neither port has a reason to move: nothing listens on them
  // and they differ from each other.
  const std::uint16_t mixed = test::free_port_with_room();
  const std::uint16_t controller = test::free_port_with_room();
  LogCapture logs;
  ASSERT_TRUE(generate("secret: s\nmixed-port: " + std::to_string(mixed) + "\nexternal-controller: localhost:" +
                       std::to_string(controller) + "\n")
                  .has_value());
  EXPECT_EQ(get_controller_port(runtime_file()), controller);
  // The line break at the end is part of the search, so a longer number that begins with the same
  // digits doesn't match.
  EXPECT_NE(read_file(runtime_file()).find("mixed-port: " + std::to_string(mixed) + "\n"), std::string::npos);
  EXPECT_FALSE(logs.contains("occupied"));
  EXPECT_FALSE(logs.contains("->"));
  // A configuration that got its port clears an earlier move.
  EXPECT_FALSE(last_mixed_port_move().has_value());
}

TEST_F(MihomoRuntime, LastPortBusyIsKept) {
  // 65535 is the highest port, so a search upwards has nowhere to go. The port is then written as
  // it was asked for, busy or not, and no move is logged.
  PortHolder last(65535);
  // Another program may hold the port already; that is no failure of the code under test.
  if (!last.held()) GTEST_SKIP() << "port 65535 is in use on this machine";
  LogCapture logs;
  ASSERT_TRUE(generate("secret: s\nmixed-port: 65535\nexternal-controller: 127.0.0.1:" +
                       std::to_string(test::free_port_with_room()) + "\n")
                  .has_value());
  EXPECT_NE(read_file(runtime_file()).find("mixed-port: 65535\n"), std::string::npos);
  EXPECT_FALSE(logs.contains("mixed-port: 65535 ->"));
}

// The runtime document read back, for looking at single keys.
yaml::Node runtime_document(const std::string& text) {
  // Two things can go wrong: the text may not parse, or it may hold no document. Either one is
  // recorded as a failure, and a null node is returned so the caller can go on and report its own
  // checks too.
  auto parsed = yaml::parse(text);
  EXPECT_TRUE(parsed && *parsed);
  return parsed && *parsed ? std::move(**parsed) : yaml::Node::null();
}

std::optional<std::string> value_text(const yaml::Node& root, std::string_view key) {
  // An absent key gives no value, which keeps it apart from a key whose text is empty.
  const yaml::Node* value = root.find(key);
  return value ? std::optional<std::string>(value->text()) : std::nullopt;
}

TEST_F(MihomoRuntime, SubscriptionListenersThatClashWithTheClientsPortsAreRemoved) {
  UserSettings settings;
  // The subscriptions below name neither a mixed port nor a controller, so both come from these
  // settings. They are picked from free ports, as a busy one would be moved and the expected texts
  // would no longer fit.
  settings.proxy.mixed_port = test::free_port_with_room();
  settings.proxy.controller_port = test::free_port_with_room();
  save_settings(settings);
  const std::string mixed = std::to_string(settings.proxy.mixed_port);
  const std::string controller = std::to_string(settings.proxy.controller_port);
  // Stays open to the end of the test, so this port counts as in use in each case.
  PortHolder busy(0);
  ASSERT_TRUE(busy.held());
  const std::string held = std::to_string(busy.port());
  const std::string free = std::to_string(test::free_port_with_room());

  struct Case {
    std::string_view name;
    std::string listeners;                  // the subscription's listener keys
    std::vector<std::string_view> removed;  // keys gone from runtime.yaml
    std::vector<std::string> warnings;      // the WARN lines
    bool core_running = false;
  };
  // A listener goes if it equals the mixed port, the controller port or an earlier listener, or if
  // its port is in use. Only the last reason needs a probe, so in the final case, with the core
  // running, "port" still goes for equalling the mixed port, while "redir-port" stays although its
  // port is held. Zero, a quoted number and 70000 aren't read as ports, so these keys are left as
  // they are.
  const Case cases[] = {
      {"a provider's classic HTTP port on the chosen mixed port", "port: " + mixed + "\n", {"port"},
       {"[generate_runtime_config] Removed port: " + mixed + " of the subscription (same as the mixed port)"}},
      {"one on the controller port, one taken, one free",
       "socks-port: " + controller + "\nredir-port: " + held + "\ntproxy-port: " + free + "\n", {"socks-port", "redir-port"},
       {"[generate_runtime_config] Removed socks-port: " + controller + " of the subscription (same as the controller port)",
        "[generate_runtime_config] Removed redir-port: " + held + " of the subscription (in use)"}},
      {"two listeners on one port: the second goes", "port: " + free + "\nsocks-port: " + free + "\n", {"socks-port"},
       {"[generate_runtime_config] Removed socks-port: " + free +
        " of the subscription (same as another listener of the subscription)"}},
      {"off, or not a port at all: left to the core", "port: 0\nsocks-port: '" + mixed + "'\nredir-port: 70000\n", {}, {}},
      {"while the core runs nothing is probed: its own ports are taken by it",
       "port: " + mixed + "\nredir-port: " + held + "\n", {"port"},
       {"[generate_runtime_config] Removed port: " + mixed + " of the subscription (same as the mixed port)"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_core_alive(c.core_running);
    LogCapture logs;
    ASSERT_TRUE(generate("secret: s\n" + c.listeners + "mode: rule\n").has_value());
    const yaml::Node root = runtime_document(read_file(runtime_file()));
    EXPECT_EQ(value_text(root, "mixed-port"), mixed);
    EXPECT_EQ(value_text(root, "external-controller"), "127.0.0.1:" + controller);
    // Each key has to be in the result exactly if the subscription had it and the case doesn't
    // list it as removed. The search wants the key at the start of the text or after a line break,
    // because "port: " is also the end of "socks-port: " and a plain search would find it there.
    for (const std::string_view key : {"port", "socks-port", "redir-port", "tproxy-port"}) {
      const bool in_sub = c.listeners.find(std::string(key) + ": ") == 0 ||
                          c.listeners.find("\n" + std::string(key) + ": ") != std::string::npos;
      const bool gone = std::ranges::find(c.removed, key) != c.removed.end();
      EXPECT_EQ(root.find(key) != nullptr, in_sub && !gone) << key;
    }
    EXPECT_EQ(value_text(root, "mode"), "rule");
    const auto events = logs.events();
    // The total is compared before the single lines, so a removal that the case doesn't expect
    // fails as well. The cast is there because count_if gives a signed number and size() an
    // unsigned one.
    EXPECT_EQ(std::ranges::count_if(events, [](const auto& e) {
                return e.level == LogLevel::Warn && e.message.starts_with("[generate_runtime_config] Removed");
              }),
              static_cast<std::ptrdiff_t>(c.warnings.size()));
    for (const auto& line : c.warnings) EXPECT_EQ(logs.count(LogLevel::Warn, line), 1u) << line;
  }
}

TEST_F(MihomoRuntime, ARepeatedProxyNameKeepsTheFirstProxy) {
  set_core_alive(true);
  LogCapture logs;
  // Names are compared by their text, so the number 7 and the quoted '7' are the same name. The
  // proxies with ports 3, 5 and 8 repeat an earlier name and go. The two without a name aren't
  // repeats of each other, and the entry that is no mapping has no name to compare, so all three
  // stay.
  ASSERT_TRUE(generate("secret: s\n"
                       "proxies:\n"
                       "- {name: HK 01, type: ss, server: 127.0.0.1, port: 1}\n"
                       "- {name: JP 01, type: trojan, server: 127.0.0.1, port: 2}\n"
                       "- {name: HK 01, type: vmess, server: 127.0.0.1, port: 3}\n"
                       "- {name: 7, type: ss, server: 127.0.0.1, port: 4}\n"
                       "- {name: '7', type: ss, server: 127.0.0.1, port: 5}\n"
                       "- {type: ss, server: 127.0.0.1, port: 6}\n"
                       "- {type: ss, server: 127.0.0.1, port: 7}\n"
                       "- not a proxy\n"
                       "- {name: HK 01, type: ss, server: 127.0.0.1, port: 8}\n"
                       "proxy-groups:\n"
                       "- {name: Proxy, type: select, proxies: [HK 01, JP 01, HK 01, '7']}\n")
                  .has_value());
  const std::string text = read_file(runtime_file());
  // The group still lists HK 01 twice: only the proxies themselves are thinned out, and the name
  // goes on referring to the first one.
  EXPECT_NE(text.find("proxies:\n"
                      "- {name: HK 01, type: ss, server: 127.0.0.1, port: 1}\n"
                      "- {name: JP 01, type: trojan, server: 127.0.0.1, port: 2}\n"
                      "- {name: 7, type: ss, server: 127.0.0.1, port: 4}\n"
                      "- {type: ss, server: 127.0.0.1, port: 6}\n"
                      "- {type: ss, server: 127.0.0.1, port: 7}\n"
                      "- not a proxy\n"
                      "proxy-groups:\n"
                      "- {name: Proxy, type: select, proxies: [HK 01, JP 01, HK 01, '7']}\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(logs.count(LogLevel::Warn, "[generate_runtime_config] Dropped 3 proxies whose name an earlier proxy already has"), 1u);
  // The saved subscription itself is not touched.
  EXPECT_NE(read_file(sub_file()).find("port: 8}"), std::string::npos);

  logs.clear();
  ASSERT_TRUE(generate("secret: s\nproxies:\n- {name: A, type: ss}\n- {name: B, type: ss}\n").has_value());
  EXPECT_FALSE(logs.contains("Dropped"));
}

// While the core runs, the file keeps the secret the running core was started with, even
// against a subscription's own (a reload of the file would otherwise lock the client out of its
// core); with no core running the subscription's own is written (the next start replaces it).
TEST_F(MihomoRuntime, TheRunningCoresSecretSurvivesRegenerationAndTheSubscriptionsOwnOnlyWithoutOne) {
  set_core_alive(true);
  const std::string sub = "mixed-port: 7890\nproxies: []\n";
  // There is no runtime.yaml yet and the subscription has no secret, so one has to be made: 32
  // characters, kept by the generations that follow.
  ASSERT_TRUE(generate(sub).has_value());
  const auto first = get_controller_secret(runtime_file());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 32u);
  // The file holds the controller's secret, so no one but its owner may read it.
  EXPECT_EQ(fs::status(runtime_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(generate(sub).has_value());
  EXPECT_EQ(get_controller_secret(runtime_file()), first);
  ASSERT_TRUE(generate("secret: '   '\n" + sub).has_value());  // blank: no secret of its own
  EXPECT_EQ(get_controller_secret(runtime_file()), first);
  // The blank secret was the first key of the subscription, and the kept one is written in its
  // place.
  EXPECT_TRUE(read_file(runtime_file()).starts_with("secret: " + *first + "\n"));

  // A secret given as a number counts as one of the subscription's own, but while the core runs it
  // still loses to the one in the file.
  ASSERT_TRUE(generate("secret: 424242\n" + sub).has_value());
  EXPECT_EQ(get_controller_secret(runtime_file()), first);
  // The same subscription now has the opposite result, which shows that the liveness answer
  // decides and not the form of the secret. The number reads back as the text "424242".
  set_core_alive(false);
  ASSERT_TRUE(generate("secret: 424242\n" + sub).has_value());
  EXPECT_EQ(get_controller_secret(runtime_file()), "424242");
  EXPECT_TRUE(read_file(runtime_file()).starts_with("secret: 424242\n"));
  set_core_alive(true);

  // Without a previous file a new one is made.
  fs::remove(runtime_file());
  // With the file gone there is nothing to carry over, even though the core still counts as
  // running. The new secret differs from the first, so it isn't a fixed value.
  ASSERT_TRUE(generate(sub).has_value());
  const auto fresh = get_controller_secret(runtime_file());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh, first);
}

TEST_F(MihomoRuntime, FailuresLeaveRuntimeYamlAsItWas) {
  const std::string previous = "previous: true\n";
  write_file(runtime_file(), previous);
  // Runs the generation on whatever sub.yaml holds, then checks the error and that runtime.yaml
  // still has its old bytes. It doesn't use generate(), which would write a readable subscription
  // over the state a step has set up.
  const auto expect_failure = [&](std::string_view prefix) {
    auto generated = generate_runtime_config();
    ASSERT_FALSE(generated.has_value());
    EXPECT_EQ(generated.error().code(), "E3003");
    EXPECT_TRUE(generated.error().message_text().starts_with(prefix)) << generated.error().message_text();
    EXPECT_EQ(read_file(runtime_file()), previous);
  };

  // Has to be the first step, as no sub.yaml has been written so far.
  expect_failure("Subscription config not found");

  write_file(sub_file(), "a: [1\n");
  expect_failure("Failed to parse subscription config: ");

  // Over 32 MiB: refused before it is parsed.
  {
    std::string big;
    big.reserve((33u << 20) + 64);
    // Nothing but comment lines, so the document is valid YAML and can be refused for its size
    // alone: 33 MiB against the limit of 32 MiB, or 33554432 bytes.
    const std::string line = "# " + std::string(1022, 'x') + "\n";
    while (big.size() < (33u << 20)) big += line;
    write_file(sub_file(), "secret: s\n" + big);
  }
  expect_failure("Failed to parse subscription config: document larger than 33554432 bytes");

  // Aliases that would expand to ten million nodes.
  write_file(sub_file(),
             "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
             "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
             "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
             "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
             "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
             "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
             "g: [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n");
  // "a" has 10 entries and each following line multiplies by ten, so "f" stands for a million and
  // "g" for ten million. The text is only a few hundred bytes long, so the limit on size can't
  // catch it; nodes have to be counted as the aliases expand.
  expect_failure("Failed to parse subscription config: document has more than 1000000 nodes");

  // A byte that isn't valid UTF-8 fails as a read error, not as a parse error.
  write_file(sub_file(), "secret: \xff\n");
  expect_failure("Failed to read subscription config: ");

  fs::remove(sub_file());
  fs::create_directories(sub_file());
  expect_failure("Failed to read subscription config: ");
  // Clears the folder away, so that the next step can write a file under this name.
  fs::remove(sub_file());

  write_file(sub_file(), "secret: s\n");
  // The subscription is a good one this time, so the missing data directory is the only reason to
  // fail. This step comes last because the handle isn't set again in this test.
  set_global_app_handle(nullptr);
  expect_failure("Cannot determine data directory");
}

TEST_F(MihomoRuntime, WriteFailureIsReported) {
  // A folder under the name of runtime.yaml can't be replaced by a file, so everything up to the
  // write succeeds and the write itself fails.
  fs::create_directories(runtime_file());
  auto generated = generate("secret: s\n");
  ASSERT_FALSE(generated.has_value());
  EXPECT_TRUE(generated.error().message_text().starts_with("Failed to write runtime config: "))
      << generated.error().message_text();
}

TEST_F(MihomoRuntime, UnreadableSettingsAndCustomRulesCountAsDefaults) {
  // Neither file can be parsed. The generation goes on with default settings, as the ports 7890
  // and 9090 show, and with empty custom lists, so the rules keep their one entry.
  write_file(data_dir() / "settings.yaml", "proxy: [broken\n");
  write_file(rules_file(), "{broken");
  // Keeps the default ports from being probed; otherwise a program on this machine that uses 7890
  // or 9090 would change the expected text.
  set_core_alive(true);
  ASSERT_TRUE(generate("secret: s\nrules: [MATCH]\n").has_value());
  EXPECT_EQ(read_file(runtime_file()),
            "secret: s\nrules: [MATCH]\n" + dns + switches + "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\n");
}

TEST_F(MihomoRuntime, ControllerPortAndSecretReadBack) {
  struct Case {
    std::string_view text;
    std::uint16_t port;
    std::optional<std::string> secret;
  };
  // The port is what follows the last colon, so '[::1]:9196' gives 9196, and a quoted '9193'
  // without a colon is taken whole. The bare number 9194 isn't a text and gives the default 9090,
  // as do 70000 and "abc". A secret keeps its spaces, while an empty, null or list value counts as
  // none.
  const Case cases[] = {
      {"external-controller: 127.0.0.1:9191\nsecret: abc\n", 9191, "abc"},
      {"external-controller: ':9192'\nsecret: ' padded '\n", 9192, " padded "},
      {"external-controller: '9193'\nsecret: ''\n", 9193, std::nullopt},
      {"external-controller: 9194\nsecret: ~\n", 9090, std::nullopt},
      {"external-controller: 127.0.0.1:abc\nsecret: [a]\n", 9090, std::nullopt},
      {"external-controller: 127.0.0.1:+9195\n", 9195, std::nullopt},
      {"external-controller: '[::1]:9196'\n", 9196, std::nullopt},
      {"external-controller: 127.0.0.1:70000\n", 9090, std::nullopt},
      {"external-controller: 127.0.0.1: 9197\n", 9090, std::nullopt},
      {"- external-controller: 127.0.0.1:9198\n", 9090, std::nullopt},
      {"external-controller: [unclosed\n", 9090, std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(runtime_file(), std::string(c.text));
    // Both readers have a fallback in place of an error, so even the unclosed list gives a port
    // and no secret.
    EXPECT_EQ(get_controller_port(runtime_file()), c.port) << c.text;
    EXPECT_EQ(get_controller_secret(runtime_file()), c.secret) << c.text;
  }
  // A file that doesn't exist gives the same answers as one without usable values.
  EXPECT_EQ(get_controller_port(data_dir() / "missing.yaml"), 9090);
  EXPECT_EQ(get_controller_secret(data_dir() / "missing.yaml"), std::nullopt);
}

}  // namespace
}  // namespace pelio
