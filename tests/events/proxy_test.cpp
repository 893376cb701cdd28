// Proxy groups, nodes and node selection against the stand-in core.

#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/manager.h"
#include "events/support.h"
#include "kit/child_process.h"
#include "kit/log_capture.h"
#include "state/app_state.h"

namespace pelio::test {
namespace {

using nlohmann::json;

// Groups on purpose in an order that no sorting by name gives back.
const std::string groups_yaml =
    "mixed-port: 0\n"
    "proxies:\n"
    "  - {name: HK, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p}\n"
    "  - {name: \"JP 2\", type: trojan, server: 127.0.0.1, port: 2, password: p}\n"
    "proxy-groups:\n"
    "  - {name: Zeta, type: select, proxies: [HK, \"JP 2\"]}\n"
    "  - {name: Alpha, type: url-test, proxies: [HK, \"JP 2\"], url: 'http://127.0.0.1/', interval: 300}\n"
    "  - {name: Middle, type: fallback, proxies: [\"JP 2\", HK], url: 'http://127.0.0.1/', interval: 300}\n"
    "  - {name: Quick, type: load-balance, proxies: [HK], url: 'http://127.0.0.1/', interval: 300}\n"
    "rules:\n"
    "  - MATCH,Zeta\n";

// A script whose GET /proxies answers `body`.
std::string proxies_script(const json& body) {
  // The body goes in as dumped text, so the script is JSON holding a string that is itself JSON.
  // json::array is spelled out so that the single response stays an array of one object.
  json script = {{"responses", json::array({{{"method", "GET"}, {"path", "/proxies"}, {"body", body.dump()}}})}};
  return script.dump();
}

// A proxy record as the controller lists it, with an empty history unless `extra` brings one.
// `extra` has to be a JSON object, since update() throws on anything else.
json info(const std::string& name, const std::string& type, json extra = json::object()) {
  json record = {{"name", name}, {"type", type}, {"history", json::array()}};
  // update() overwrites keys of the same name, so a "history" or "type" in `extra` wins over the
  // one set above.
  record.update(extra);
  return record;
}

// The "name" of each record in list order, duplicates kept. at() throws on a record without a
// name, so a malformed answer fails the test instead of being passed over.
std::vector<std::string> names_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.at("name"));
  return out;
}

TEST(ProxyGroups, FollowTheOrderOfGlobalWithGlobalItselfLast) {
  auto core = start_stand_in(groups_yaml);
  use_core(core);
  Commands commands;
  const json groups = commands.ok("get_proxy_groups");
  EXPECT_EQ(names_of(groups), (std::vector<std::string>{"Zeta", "Alpha", "Middle", "Quick", "GLOBAL"}));
  const json zeta = groups.at(0);
  EXPECT_EQ(zeta.at("type"), "Selector");
  EXPECT_EQ(zeta.at("now"), "HK");
  // A braced list of two plain strings becomes a JSON array. Only a list made up of pairs that
  // start with a string becomes an object.
  EXPECT_EQ(zeta.at("all"), json({"HK", "JP 2"}));
  EXPECT_EQ(groups.at(3).at("now"), "");  // a load-balance group has no current member
}

TEST(ProxyGroups, GroupsThatGlobalDoesNotListFollowAndOnlyGroupTypesCount) {
  // Five records, of which "A" is a plain node, so four groups are expected. "URLTEST" and
  // "urltest" must both count as a group type, whatever their case. This json type sorts object
  // keys by name, so the order the records are written in here gives the command no hint; only
  // GLOBAL's "all" does.
  const json body = {{"proxies",
                      {{"Manual", info("Manual", "Selector", {{"all", {"A"}}, {"now", "A"}})},
                       {"Streaming", info("Streaming", "URLTEST")},
                       {"Auto", info("Auto", "urltest", {{"all", {"A"}}})},
                       {"A", info("A", "Shadowsocks")},
                       {"GLOBAL", info("GLOBAL", "Selector", {{"all", {"Auto", "A", "Manual", "Auto"}}})}}}};
  auto core = start_stand_in(groups_yaml, proxies_script(body));
  use_core(core);
  const json groups = Commands().ok("get_proxy_groups");
  const auto names = names_of(groups);
  // Fatal on purpose: the indexing and the begin() + 2 below need at least two names.
  ASSERT_EQ(names.size(), 4u);
  // "Auto" is listed twice by GLOBAL: its last place counts, after Manual.
  EXPECT_EQ(names[0], "Manual");
  // GLOBAL lists Auto, A, Manual, Auto. By last places Manual stands at 2 and Auto at 3, so Manual
  // comes first; going by first places would turn the two around.
  EXPECT_EQ(names[1], "Auto");
  // Compared as a set, so this test leaves open which of the two comes first.
  EXPECT_EQ(std::set<std::string>(names.begin() + 2, names.end()), (std::set<std::string>{"Streaming", "GLOBAL"}));
  // The record of "Streaming" has none of these four keys. A missing "now" becomes an empty string
  // and a missing "all" an empty array, while "hidden" and "icon" stay null.
  for (const auto& group : groups) {
    if (group.at("name") == "Streaming") {
      EXPECT_EQ(group.at("now"), "");
      EXPECT_EQ(group.at("all"), json::array());
      EXPECT_TRUE(group.at("hidden").is_null());
      EXPECT_TRUE(group.at("icon").is_null());
    }
  }
}

TEST(ProxyNodes, LatencyAndAliveComeFromTheLastHistoryEntry) {
  // Every entry gets the same time, so only its position in the list can make it the last one.
  auto history = [](std::initializer_list<int> delays) {
    json list = json::array();
    for (int d : delays) list.push_back({{"time", "2025-01-31T08:15:42Z"}, {"delay", d}});
    return list;
  };
  // The histories cover the three outcomes: none at all, a single 0, and a 0 followed by 120. In
  // the last one the earlier failure must not count any more, so "Back" is alive with a latency of
  // 120.
  const json body = {{"proxies",
                      {{"Empty", info("Empty", "Shadowsocks")},
                       {"Zero", info("Zero", "Vmess", {{"history", history({0})}})},
                       {"Back", info("Back", "Trojan", {{"history", history({0, 120})}, {"udp", true}, {"icon", "x"}})},
                       {"Group", info("Group", "Selector", {{"all", {"Back"}}, {"hidden", true}})}}}};
  auto core = start_stand_in(groups_yaml, proxies_script(body));
  use_core(core);
  const json nodes = Commands().ok("get_proxies");
  ASSERT_EQ(nodes.size(), 4u);
  struct Case {
    const char* name;
    json latency;
    bool alive;
  };
  // A last delay of 0 is still reported as latency 0 and not as null, yet the node is not alive.
  // Null is kept for a node without any history.
  for (const Case& c : {Case{"Empty", nullptr, false}, Case{"Zero", 0, false}, Case{"Back", 120, true}}) {
    const json& node = nodes.at(c.name);
    EXPECT_EQ(node.at("latency"), c.latency) << c.name;
    EXPECT_EQ(node.at("alive"), c.alive) << c.name;
    // None of the records has a server or port. The keys must be there all the same, holding null,
    // because at() throws on a missing key.
    EXPECT_TRUE(node.at("server").is_null());
    EXPECT_TRUE(node.at("port").is_null());
  }
  EXPECT_EQ(nodes.at("Back").at("history"), history({0, 120}));
  EXPECT_EQ(nodes.at("Back").at("udp"), true);
  EXPECT_EQ(nodes.at("Back").at("icon"), "x");
  EXPECT_EQ(nodes.at("Empty").at("history"), json::array());
  // Flags missing from a node's record become false, unlike a group's "hidden", which stays null
  // when it is missing.
  for (const char* flag : {"udp", "xudp", "tfo", "hidden"}) EXPECT_EQ(nodes.at("Empty").at(flag), false) << flag;
  EXPECT_TRUE(nodes.at("Empty").at("icon").is_null());
  EXPECT_EQ(nodes.at("Group").at("hidden"), true);  // groups are listed as nodes too
}

TEST(ProxyNodes, NodeKeysAreInTheirOrder) {
  auto core = start_stand_in(groups_yaml);
  use_core(core);
  // The answer's text keeps the key order; read it as ordered JSON.
  Dispatcher dispatcher(std::make_shared<AppState>());
  // `raw` can come back empty, so it is tested before it is read, here and after the second call.
  auto raw = dispatcher.invoke_and_wait("get_proxy", nlohmann::ordered_json{{"name", "HK"}});
  ASSERT_TRUE(raw && raw->ok);
  // Read as plain json the keys would come out sorted, with "alive" first, and the check would say
  // nothing about the order in the text.
  EXPECT_EQ(ordered_keys(nlohmann::ordered_json::parse(raw->text)), (std::vector<std::string>{"name", "type", "server", "port", "latency", "alive", "history", "udp",
                                            "xudp", "tfo", "hidden", "icon"}));
  raw = dispatcher.invoke_and_wait("get_proxy_groups", nlohmann::ordered_json::object());
  ASSERT_TRUE(raw && raw->ok);
  EXPECT_EQ(ordered_keys(nlohmann::ordered_json::parse(raw->text).at(0)), (std::vector<std::string>{"name", "type", "now", "all", "hidden", "icon"}));
}

TEST(ProxyNodes, NamesArePercentEncodedInThePath) {
  auto core = start_stand_in(groups_yaml);
  use_core(core);
  Commands commands;
  EXPECT_EQ(commands.ok("get_proxy", {{"name", "JP 2"}}).at("name"), "JP 2");
  // Neither name is in the configuration. The first has bytes outside ASCII and a space, the
  // second a slash that would split the path into two segments if it were sent as it is.
  for (const char* name : {"香港 01", "a/b"}) {
    const auto answer = commands.call("get_proxy", {{"name", name}});
    ASSERT_FALSE(answer.ok);
    // The controller's 404 becomes "not found" for the name, wrapped as a runtime error.
    EXPECT_EQ(answer.error_record().at("code"), "E3003");
    EXPECT_EQ(answer.error_record().at("message"), std::string("Proxy not found: ") + name);
  }
  std::vector<std::string> targets;
  // The journal has the targets as they were sent, refused requests included, so the encoding can
  // be compared directly. Each of the two Chinese characters is three UTF-8 bytes and gives three
  // escapes; "%2001" is an escaped space followed by "01".
  for (const auto& line : journal_requests(core, "GET", "/proxies/")) targets.push_back(line.at("target"));
  EXPECT_EQ(targets, (std::vector<std::string>{"/proxies/JP%202", "/proxies/%E9%A6%99%E6%B8%AF%2001", "/proxies/a%2Fb"}));
}

TEST(ProxyNodes, MembersOfAGroupInItsOrderAndMissingOnesLeftOut) {
  // "Gone" has no record of its own and is dropped, but the second "B" stays: B, Gone, A, B
  // becomes B, A, B. Members are not reduced to one place each, as the groups listed by GLOBAL
  // are.
  const json body = {{"proxies",
                      {{"G", info("G", "Selector", {{"all", {"B", "Gone", "A", "B"}}})},
                       {"A", info("A", "Shadowsocks")},
                       {"B", info("B", "Vmess")}}}};
  auto core = start_stand_in(groups_yaml, proxies_script(body));
  use_core(core);
  Commands commands;
  EXPECT_EQ(names_of(commands.ok("get_group_proxies", {{"group", "G"}})), (std::vector<std::string>{"B", "A", "B"}));
  EXPECT_EQ(commands.ok("get_group_proxies", {{"group", "A"}}), json::array());  // a node has no members
  // The group is called "G": names are matched with their case, so "g" is unknown and gives an
  // error, while the existing node "A" above gives an empty list.
  const auto missing = commands.call("get_group_proxies", {{"group", "g"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error_record().at("code"), "E3003");
  EXPECT_EQ(missing.error_record().at("message"), "Group not found: g");
}

TEST(ProxyGroups, OneGroupIsReadAloneAsTheListGivesIt) {
  auto core = start_stand_in(groups_yaml);
  use_core(core);
  Commands commands;
  const auto listed = commands.ok("get_proxy_groups");
  const auto zeta = commands.ok("get_proxy_group", {{"name", "Zeta"}});
  EXPECT_EQ(zeta, listed.at(0));
  EXPECT_EQ(zeta.at("all"), json({"HK", "JP 2"}));
  // Only that group went over the wire, its name encoded.
  std::vector<std::string> targets;
  // Read before the failing lookups below, whose own requests would otherwise be in the list. The
  // filter is a prefix: "/proxies" finds the full list as well as the single group.
  for (const auto& line : journal_requests(core, "GET", "/proxies")) targets.push_back(line.at("target"));
  EXPECT_EQ(targets, (std::vector<std::string>{"/proxies", "/proxies/Zeta"}));
  // A node or an unknown name is no group.
  for (const char* name : {"HK", "Nope"}) {
    // "HK" exists in the core but is not of a group type, and it must fail with the same message
    // as a name the core does not know.
    const auto answer = commands.call("get_proxy_group", {{"name", name}});
    ASSERT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.error_record().at("message"), std::string("Group not found: ") + name);
  }
}

// A provider's shape: the entry selector holds groups and DIRECT, the manual selector every node
// behind DIRECT, a region selector some of them, an automatic group two.
const std::string outline_yaml =
    "mixed-port: 0\n"
    "proxies:\n"
    "  - {name: HK, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p}\n"
    "  - {name: \"JP 2\", type: trojan, server: 127.0.0.1, port: 2, password: p}\n"
    "  - {name: US, type: trojan, server: 127.0.0.1, port: 3, password: p}\n"
    "  - {name: SG, type: trojan, server: 127.0.0.1, port: 4, password: p}\n"
    "proxy-groups:\n"
    "  - {name: Entry, type: select, proxies: [Auto, Manual, Asia, DIRECT]}\n"
    "  - {name: Manual, type: select, proxies: [DIRECT, HK, \"JP 2\", US, SG]}\n"
    "  - {name: Asia, type: select, proxies: [HK, \"JP 2\", SG]}\n"
    "  - {name: Auto, type: url-test, proxies: [US, SG], url: 'http://127.0.0.1/', interval: 300}\n"
    "rules:\n"
    "  - MATCH,Entry\n";

TEST(ProxyGroups, TheOutlineKeepsTheMembersARouteIsPlannedOn) {
  auto core = start_stand_in(outline_yaml);
  use_core(core);
  Commands commands;
  const auto full = commands.ok("get_proxy_groups");
  // One request and the members expected of each group. For "SG", Manual's DIRECT, HK, JP 2, US,
  // SG shrinks to DIRECT (first non-group), HK (first own node) and SG (asked for). In Asia, HK
  // fills the first two roles at once and is listed once.
  struct Case {
    std::optional<std::string> node;
    std::map<std::string, std::vector<std::string>> members;
  };
  // The groups always, then the first member that is no group (DIRECT in Manual) and the first
  // own node, and the node asked for wherever it is; the rest is left out, in the groups' order.
  const std::vector<Case> cases = {
      {std::nullopt, {{"Entry", {"Auto", "Manual", "Asia", "DIRECT"}}, {"Manual", {"DIRECT", "HK"}}, {"Asia", {"HK"}}, {"Auto", {"US"}}}},
      {"SG", {{"Entry", {"Auto", "Manual", "Asia", "DIRECT"}}, {"Manual", {"DIRECT", "HK", "SG"}}, {"Asia", {"HK", "SG"}}, {"Auto", {"US", "SG"}}}},
      {"JP 2", {{"Entry", {"Auto", "Manual", "Asia", "DIRECT"}}, {"Manual", {"DIRECT", "HK", "JP 2"}}, {"Asia", {"HK", "JP 2"}}, {"Auto", {"US"}}}},
      // A name no group holds, or one that is a group itself, adds nothing.
      {"Nobody", {{"Entry", {"Auto", "Manual", "Asia", "DIRECT"}}, {"Manual", {"DIRECT", "HK"}}, {"Asia", {"HK"}}, {"Auto", {"US"}}}},
      {"Asia", {{"Entry", {"Auto", "Manual", "Asia", "DIRECT"}}, {"Manual", {"DIRECT", "HK"}}, {"Asia", {"HK"}}, {"Auto", {"US"}}}},
  };
  for (const auto& c : cases) {
    // Without a node the argument is left out altogether, not sent as null.
    const auto outline = c.node ? commands.ok("get_proxy_group_outline", {{"node", *c.node}}) : commands.ok("get_proxy_group_outline");
    // Equal names in equal order also mean equal length, which lets the loop below use one index
    // for both lists.
    ASSERT_EQ(names_of(outline), names_of(full)) << c.node.value_or("(none)");
    for (std::size_t i = 0; i < outline.size(); ++i) {
      const auto& group = outline.at(i);
      // Everything but the members is as the full list has it.
      json rest = group;
      // A copy, because "all" is erased from it while `full` is needed unchanged for the next
      // cases.
      json listed = full.at(i);
      rest.erase("all");
      listed.erase("all");
      EXPECT_EQ(rest, listed);
      const auto expected = c.members.find(group.at("name"));
      if (expected == c.members.end()) continue;  // GLOBAL
      EXPECT_EQ(group.at("all").get<std::vector<std::string>>(), expected->second) << c.node.value_or("(none)") << " in " << group.at("name");
    }
  }
}

TEST(ProxySelection, ChangesTheGroupsChoiceInTheCore) {
  auto core = start_stand_in(groups_yaml);
  use_core(core);
  LogCapture logs;
  Commands commands;
  EXPECT_TRUE(commands.ok("select_proxy", {{"group", "Zeta"}, {"proxy", "JP 2"}}).is_null());
  // Asked of the core again, so this shows the choice took effect there; the group starts out on
  // "HK".
  EXPECT_EQ(commands.ok("get_proxy_groups").at(0).at("now"), "JP 2");
  EXPECT_EQ(logs.count(LogLevel::Info, "Selecting proxy: JP 2 in group: Zeta"), 1u);
  EXPECT_EQ(logs.count(LogLevel::Info, "Proxy selected: JP 2 in group: Zeta"), 1u);
  const auto puts = journal_requests(core, "PUT", "/proxies/");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].at("target"), "/proxies/Zeta");
  EXPECT_EQ(json::parse(puts[0].at("body").get<std::string>()), json({{"name", "JP 2"}}));
}

TEST(ProxySelection, ARefusalCarriesStatusAndBody) {
  // The scripted path is in its encoded form, as the request carries it. The body's quotes are
  // escaped for the script's JSON only and arrive as plain quotes.
  const std::string script =
      R"({"responses":[{"method":"PUT","path":"/proxies/My%20Group","status":400,"body":"bad \"name\""}]})";
  auto core = start_stand_in(groups_yaml, script);
  use_core(core);
  LogCapture logs;
  const auto answer = Commands().call("select_proxy", {{"group", "My Group"}, {"proxy", "香港 \"1\""}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error_record().at("code"), "E3003");
  // The status, its reason phrase and the controller's body are all passed on, the body word for
  // word.
  EXPECT_EQ(answer.error_record().at("message"), "选择代理失败: 400 Bad Request - bad \"name\"");
  EXPECT_FALSE(logs.contains("Proxy selected"));
  const auto puts = journal_requests(core, "PUT", "/proxies/");
  ASSERT_EQ(puts.size(), 1u);
  // The proxy name holds quotes and characters outside ASCII, so it comes back whole only if the
  // request body was escaped as proper JSON.
  EXPECT_EQ(json::parse(puts[0].at("body").get<std::string>()).at("name"), "香港 \"1\"");
}

TEST(ProxyCommands, WithoutACoreEveryCommandFailsAsARuntimeError) {
  // Points the shared core manager at a loopback port picked as free, with no secret, so each
  // request fails before there is any HTTP answer.
  core_manager().set_api("http://127.0.0.1:" + std::to_string(free_loopback_port()), std::nullopt);
  Commands commands;
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"get_proxies", json::object()},
           {"get_proxy", {{"name", "HK"}}},
           {"get_proxy_groups", json::object()},
           {"get_group_proxies", {{"group", "G"}}},
           {"get_proxy_group", {{"name", "G"}}},
           {"select_proxy", {{"group", "G"}, {"proxy", "HK"}}}}) {
    const auto answer = commands.call(name, args);
    ASSERT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.error_record().at("code"), "E3003") << name;
    // The code is E3003 for a name that is not found too; the message's start is what shows that
    // the request itself failed. The text after it is left open.
    EXPECT_TRUE(answer.error_record().at("message").get<std::string>().starts_with("HTTP request failed: ")) << name;
  }
}

}  // namespace
}  // namespace pelio::test
