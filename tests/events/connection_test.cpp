// Live connections: the snapshot in the web UI's form, the filters and the closes, checked
// against the stand-in's journal.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/manager.h"
#include "events/support.h"
#include "kit/child_process.h"
#include "kit/log_capture.h"

namespace pelio::test {
namespace {

using nlohmann::json;

using test::core_yaml;

// Metadata with the fields the tests share. extra is merged last, so it can add a field such as
// processPath or replace one. The ports are text, as the client expects them;
// ABrokenSnapshotFailsWholeAndNothingIsClosed puts a number in their place.
json metadata(const std::string& host, json extra = json::object()) {
  json m = {{"network", "tcp"},         {"type", "HTTP Connect"}, {"sourceIP", "127.0.0.1"},
            {"destinationIP", "127.0.0.9"}, {"sourcePort", "50000"},  {"destinationPort", "443"},
            {"host", host},             {"dnsMode", "normal"}};
  m.update(extra);
  return m;
}

// Here extra lands beside metadata, not inside it, which is where rulePayload belongs. The start
// time has nine decimals, so a client that parsed it and printed fewer digits would be noticed.
json connection(const std::string& id, json meta, json chains, const std::string& rule, json extra = json::object()) {
  json c = {{"id", id},   {"metadata", std::move(meta)}, {"upload", 10},   {"download", 20},
            {"start", "2025-01-31T08:15:42.123456789Z"}, {"chains", std::move(chains)}, {"rule", rule}};
  c.update(extra);
  return c;
}

// Four connections: a mixed-case host, an empty host without dnsMode, a proxied one found by
// its rule payload, and one without chains.
json snapshot() {
  json list = json::array();
  list.push_back(connection("c1", metadata("Api.Example.COM", {{"processPath", "/usr/bin/app"}}),
                            {"Proxy", "HK 01"}, "DomainSuffix", {{"rulePayload", "example.com"}}));
  json bare = metadata("");
  // host is removed, not left empty, so that a test can show how a missing one comes out.
  // processPath is missing too, unlike the one in c3, which is there but empty.
  bare.erase("host");
  bare.erase("dnsMode");
  list.push_back(connection("c2", bare, {"DIRECT"}, "Match"));
  list.push_back(connection("c3", metadata("cdn.example.org", {{"processPath", ""}}), {"Proxy", "JP 02"}, "RuleSet",
                            {{"rulePayload", "google"}}));
  list.push_back(connection("c4", metadata("www.example.net"), json::array(), "Match"));
  // The totals are far from the sums over the connections (4 times 10 up, 4 times 20 down), so an
  // answer that added those up would differ.
  return {{"downloadTotal", 9000}, {"uploadTotal", 4000}, {"connections", list}, {"memory", 123456}};
}

std::string script(const json& listing, json extra = json::array()) {
  json responses = json::array({{{"method", "GET"}, {"path", "/connections"}, {"body", listing.dump()}}});
  for (auto& item : extra) responses.push_back(item);
  return json{{"responses", responses}}.dump();
}

// Keeps the order of the list, so comparisons check order as well. at() throws when an entry has
// no id.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.at("id"));
  return out;
}

TEST(Connections, TheSnapshotInTheWebUIsForm) {
  auto core = start_stand_in(core_yaml, script(snapshot()));
  use_core(core);
  Dispatcher dispatcher(std::make_shared<AppState>());
  // Goes through the dispatcher itself to get the raw text: plain nlohmann::json sorts its keys,
  // while ordered_json keeps the order that is checked below.
  auto raw = dispatcher.invoke_and_wait("get_connections", nlohmann::ordered_json::object());
  ASSERT_TRUE(raw && raw->ok) << (raw ? raw->text : "");
  const auto list = nlohmann::ordered_json::parse(raw->text);
  EXPECT_EQ(ordered_keys(list), (std::vector<std::string>{"connections", "uploadTotal", "downloadTotal", "memory", "count"}));
  EXPECT_EQ(list.at("count"), 4);
  EXPECT_EQ(list.at("uploadTotal"), 4000);
  EXPECT_EQ(list.at("downloadTotal"), 9000);
  EXPECT_EQ(list.at("memory"), 123456);
  const auto& first = list.at("connections").at(0);
  EXPECT_EQ(ordered_keys(first),
            (std::vector<std::string>{"id", "host", "destinationIp", "destinationPort", "sourceIp", "sourcePort",
                                      "network", "connType", "rule", "rulePayload", "chains", "upload", "download",
                                      "uploadSpeed", "downloadSpeed", "start", "processPath", "dnsMode"}));
  EXPECT_EQ(first.at("host"), "Api.Example.COM");  // copied unchanged
  EXPECT_EQ(first.at("connType"), "HTTP Connect");
  EXPECT_EQ(first.at("destinationPort"), "443");
  EXPECT_EQ(first.at("chains"), json({"Proxy", "HK 01"}));
  // The snapshot carries no speeds, so both are filled in as 0.
  EXPECT_EQ(first.at("uploadSpeed"), 0);
  EXPECT_EQ(first.at("downloadSpeed"), 0);
  EXPECT_EQ(first.at("start"), "2025-01-31T08:15:42.123456789Z");
  EXPECT_EQ(first.at("processPath"), "/usr/bin/app");
  const auto& second = list.at("connections").at(1);
  // c2 lacks host, dnsMode and rulePayload, and missing text becomes an empty string. A missing
  // processPath becomes null instead, which keeps it apart from the empty one in c3.
  EXPECT_EQ(second.at("host"), "");
  EXPECT_EQ(second.at("dnsMode"), "");
  EXPECT_EQ(second.at("rulePayload"), "");
  EXPECT_TRUE(second.at("processPath").is_null());
  EXPECT_EQ(list.at("connections").at(2).at("processPath"), "");

  const json stats = Commands().ok("get_connection_stats");
  EXPECT_EQ(stats, json({{"activeCount", 4}, {"uploadTotal", 4000}, {"downloadTotal", 9000}, {"memory", 123456}}));
}

TEST(Connections, FiltersByHostProxyAndRule) {
  auto core = start_stand_in(core_yaml, script(snapshot()));
  use_core(core);
  Commands commands;
  struct Case {
    const char* command;
    const char* key;
    std::string argument;
    std::vector<std::string> ids;
  };
  // Each filter looks for the argument as part of a text, so an empty argument matches whatever
  // text there is. Hosts are compared with both sides lower-cased: EXAMPLE.com is found in
  // api.example.com. A proxy is searched in the entries of chains, so HK finds HK 01, and c4,
  // which has no entry, cannot match. A rule matches by its name or its payload.
  const std::vector<Case> cases{
      {"get_connections_by_host", "host", "EXAMPLE.com", {"c1"}},        // host compared lower-cased
      {"get_connections_by_host", "host", "example", {"c1", "c3", "c4"}},
      {"get_connections_by_host", "host", "", {"c1", "c2", "c3", "c4"}},  // even the empty host
      {"get_connections_by_proxy", "proxy", "HK", {"c1"}},
      {"get_connections_by_proxy", "proxy", "hk", {}},                    // proxy compared exactly
      {"get_connections_by_proxy", "proxy", "", {"c1", "c2", "c3"}},      // never without chains
      {"get_connections_by_rule", "rule", "google", {"c3"}},              // through the payload
      {"get_connections_by_rule", "rule", "Match", {"c2", "c4"}},
      {"get_connections_by_rule", "rule", "match", {}},                   // rule compared exactly
      {"get_connections_by_rule", "rule", "", {"c1", "c2", "c3", "c4"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(commands.ok(c.command, {{c.key, c.argument}})), c.ids) << c.command << " " << c.argument;
  }
}

TEST(Connections, ClosingByHostTriesEveryMatchAndCountsThemAll) {
  // The second of three matches is refused. The DELETE for c4 is still sent, and the answer stays
  // 3, since it counts the matches and not the successes.
  json refuse = {{"method", "DELETE"}, {"path", "/connections/c3"}, {"status", 500}, {"body", "no"}};
  auto core = start_stand_in(core_yaml, script(snapshot(), json::array({refuse})));
  use_core(core);
  LogCapture logs;
  EXPECT_EQ(Commands().ok("close_connections_by_host", {{"host", "EXAMPLE"}}), 3);
  std::vector<std::string> closed;
  // The lookup also returns targets below /connections, in the order they were requested.
  for (const auto& line : journal_requests(core, "DELETE", "/connections")) closed.push_back(line.at("target"));
  EXPECT_EQ(closed, (std::vector<std::string>{"/connections/c1", "/connections/c3", "/connections/c4"}));
  EXPECT_EQ(logs.count(LogLevel::Info, "Closing connections for host: EXAMPLE"), 1u);
  EXPECT_EQ(logs.count(LogLevel::Info, "Closed 3 connections for host: EXAMPLE"), 1u);
}

TEST(Connections, ClosingAllCountsTheSnapshotBeforeTheClose) {
  auto core = start_stand_in(core_yaml, script(snapshot()));
  use_core(core);
  LogCapture logs;
  EXPECT_EQ(Commands().ok("close_all_connections"), 4);
  const auto deletes = journal_requests(core, "DELETE", "/connections");
  // One request closes everything, with no DELETE by id, so the 4 in the answer comes from the
  // snapshot.
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].at("target"), "/connections");
  EXPECT_EQ(logs.count(LogLevel::Info, "Closing all connections..."), 1u);
  EXPECT_EQ(logs.count(LogLevel::Info, "All connections closed: 4 connections"), 1u);
}

TEST(Connections, ClosingOneReportsARefusal) {
  // c9 is not in the snapshot, yet its DELETE is sent: the 404 in the error comes from this
  // scripted response.
  json refuse = {{"method", "DELETE"}, {"path", "/connections/c9"}, {"status", 404}, {"body", ""}};
  auto core = start_stand_in(core_yaml, script(snapshot(), json::array({refuse})));
  use_core(core);
  LogCapture logs;
  Commands commands;
  EXPECT_TRUE(commands.ok("close_connection", {{"id", "c1"}}).is_null());
  EXPECT_EQ(logs.count(LogLevel::Info, "Connection closed: c1"), 1u);
  const auto refused = commands.call("close_connection", {{"id", "c9"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error_record().at("code"), "E3003");
  EXPECT_EQ(refused.error_record().at("message"), "关闭连接失败: 404 Not Found");
  // The first message is logged before the outcome is known, the second only after success, so a
  // refusal leaves just the first.
  EXPECT_EQ(logs.count(LogLevel::Info, "Closing connection: c9"), 1u);
  EXPECT_EQ(logs.count(LogLevel::Info, "Connection closed: c9"), 0u);
}

TEST(Connections, ANullListIsEmptyEverywhere) {
  // A null list counts as no connections, and the absent memory is reported as null.
  auto core = start_stand_in(core_yaml, script({{"downloadTotal", 1}, {"uploadTotal", 2}, {"connections", nullptr}}));
  use_core(core);
  Commands commands;
  EXPECT_EQ(commands.ok("get_connections"),
            json({{"connections", json::array()}, {"uploadTotal", 2}, {"downloadTotal", 1}, {"memory", nullptr}, {"count", 0}}));
  EXPECT_EQ(commands.ok("get_connection_stats").at("activeCount"), 0);
  EXPECT_EQ(commands.ok("get_connections_by_proxy", {{"proxy", ""}}), json::array());
  EXPECT_EQ(commands.ok("close_connections_by_host", {{"host", ""}}), 0);
  EXPECT_EQ(commands.ok("close_all_connections"), 0);
  // No DELETE of a single connection; the close of all is still sent.
  const auto deletes = journal_requests(core, "DELETE", "/connections");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].at("target"), "/connections");
}

TEST(Connections, ABrokenSnapshotFailsWholeAndNothingIsClosed) {
  json broken = snapshot();
  broken["connections"][2]["metadata"]["sourcePort"] = 50000;  // a number where text belongs
  auto core = start_stand_in(core_yaml, script(broken));
  use_core(core);
  Commands commands;
  // Only c3 is spoiled, but one field of the wrong type fails the whole answer, not just that
  // connection.
  for (const char* command : {"get_connections", "close_all_connections"}) {
    const auto answer = commands.call(command);
    ASSERT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.error_record().at("code"), "E3003") << command;
  }
  // Closing all reads the snapshot first, so when that fails no DELETE goes out.
  EXPECT_TRUE(journal_requests(core, "DELETE", "/connections").empty());
}

TEST(Connections, WithoutACoreEveryCommandIsARuntimeError) {
  // A port that was just found free has no listener, so requests to it cannot connect.
  core_manager().set_api("http://127.0.0.1:" + std::to_string(free_loopback_port()), std::nullopt);
  LogCapture logs;
  Commands commands;
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"get_connections", json::object()},
           {"get_connection_stats", json::object()},
           {"get_connections_by_proxy", {{"proxy", "a"}}},
           {"get_connections_by_host", {{"host", "a"}}},
           {"get_connections_by_rule", {{"rule", "a"}}},
           {"close_connection", {{"id", "a"}}},
           {"close_all_connections", json::object()},
           {"close_connections_by_host", {{"host", "a"}}}}) {
    const auto answer = commands.call(name, args);
    ASSERT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.error_record().at("code"), "E3003") << name;
  }
  // This message is written before the snapshot is fetched, so it appears although the command
  // fails.
  EXPECT_EQ(logs.count(LogLevel::Info, "Closing connections for host: a"), 1u);
}

}  // namespace
}  // namespace pelio::test
