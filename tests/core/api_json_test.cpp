// Reading the controller's answers: the strict rules every record shares, and the edge cases
// of each record.

#include "core/api_json.h"
#include "utils/utf8.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelio {
namespace {

// The version text is required, while the flags may be missing or null; members the reader does
// not know are passed over.
TEST(ReadVersion, OptionalFlagsAndUnknownKeys) {
  auto only = read_version_response(R"({"version":"v1.18.0"})");
  // A failed ASSERT leaves the test at once, so the dereferences below run on a successful read.
  // The streamed error() is evaluated on failure alone.
  ASSERT_TRUE(only) << only.error();
  EXPECT_EQ(only->version, "v1.18.0");
  EXPECT_FALSE(only->meta);
  EXPECT_FALSE(only->premium);

  // Four allowances in one body: spaces around the object, members in another order, an unknown
  // member holding nested values, and a null flag that reads like a missing one.
  auto more = read_version_response(R"( {"meta":true,"x":{"deep":[1,{"y":null}]},"version":"v2","premium":null} )");
  ASSERT_TRUE(more) << more.error();
  EXPECT_EQ(more->meta, true);
  EXPECT_FALSE(more->premium);
}

// Rules shared by every record, shown on the smallest one.
TEST(ReadVersion, StrictReadingRules) {
  // error_part is looked up as a substring, so a message may carry more text around it, such as a
  // position, and still match.
  const struct {
    const char* body;
    const char* error_part;
  } bad[] = {
      {R"({"meta":true})", "missing field `version`"},
      {R"({"version":null})", "version"},
      {R"({"version":1})", "version"},
      {R"({"version":"a","version":"b"})", "duplicate field `version`"},
      {R"({"version":"a"} x)", ""},
      {R"({"version":"a"}{})", ""},
      {"\xEF\xBB\xBF{\"version\":\"a\"}", ""},
      {R"({"Version":"a"})", "missing field `version`"},
      {"", ""},
      {"   ", ""},
      {R"([])", "expected struct"},
      {R"({"version":"a","meta":"true"})", "meta"},
  };
  for (const auto& c : bad) {
    auto read = read_version_response(c.body);
    // ASSERT rather than EXPECT here: an accepted body would have no error for the next line to
    // search.
    ASSERT_FALSE(read) << c.body;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.body << " -> " << read.error();
  }
  // Whitespace after the closing brace is accepted, unlike the extra letter or the second object
  // in the table above.
  EXPECT_TRUE(read_version_response("{\"version\":\"a\"}\n\t "));
}

// No member of this record is required, so even the controller's error object reads successfully.
// A caller cannot take a successful read as proof that a configuration was sent.
TEST(ReadConfig, AnyObjectIsARecordAndPortsAreStrictU16) {
  auto refusal = read_config_response(R"({"message":"Unauthorized"})");
  ASSERT_TRUE(refusal);
  EXPECT_FALSE(refusal->port || refusal->socks_port || refusal->redir_port || refusal->tproxy_port ||
               refusal->mixed_port || refusal->allow_lan || refusal->bind_address || refusal->mode ||
               refusal->log_level || refusal->ipv6);

  // The ports include both ends of the unsigned 16-bit range, 0 and 65535, and "tun" stands for a
  // member the reader passes over.
  auto full = read_config_response(
      R"({"port":0,"socks-port":1,"redir-port":2,"tproxy-port":3,"mixed-port":65535,"allow-lan":true,
          "bind-address":"*","mode":"rule","log-level":"info","ipv6":false,"tun":{"enable":true}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->port, 0);
  EXPECT_EQ(full->mixed_port, 65535);
  EXPECT_EQ(full->allow_lan, true);
  EXPECT_EQ(full->mode, "rule");
  EXPECT_EQ(full->ipv6, false);

  // A null port counts as one not sent and leaves the record readable, unlike the wrong values
  // below, which fail the read.
  EXPECT_FALSE(read_config_response(R"({"mixed-port":null})")->mixed_port);
  // 70000 and -1 lie outside 0 to 65535. 7890.0 and 1e3 are whole numbers within the range, but
  // they are written as floating point and are refused for that: the notation counts, not just the
  // value.
  for (const char* bad : {R"({"mixed-port":70000})", R"({"mixed-port":-1})", R"({"mixed-port":7890.0})",
                          R"({"mixed-port":"7890"})", R"({"mixed-port":1e3})"}) {
    EXPECT_FALSE(read_config_response(bad)) << bad;
  }
}

TEST(ReadProxies, ProxyInfoFields) {
  // HK carries just the required members, so what it lacks must read as unset. Proxy sets the
  // optional ones, with a null among them and unknown members at two levels.
  auto read = read_proxies_response(R"({"proxies":{
      "HK":{"name":"HK","type":"Shadowsocks","history":[]},
      "Proxy":{"name":"Proxy","type":"Selector","udp":true,"xudp":false,"tfo":null,"alive":true,
               "history":[{"time":"2025-01-01T00:00:00Z","delay":120},{"time":"t2","delay":0,"meanDelay":3}],
               "all":["HK","DIRECT"],"now":"HK","hidden":false,"icon":"i.png","extra":{}}}})");
  ASSERT_TRUE(read) << read.error();
  const auto& hk = read->proxies.at("HK");
  EXPECT_EQ(hk.type, "Shadowsocks");
  EXPECT_TRUE(hk.history.empty());
  EXPECT_FALSE(hk.udp || hk.xudp || hk.tfo || hk.all || hk.now || hk.hidden || hk.icon);
  const auto& group = read->proxies.at("Proxy");
  EXPECT_EQ(group.udp, true);
  // The null tfo reads as unset, the same as the tfo that HK does not send.
  EXPECT_FALSE(group.tfo);
  ASSERT_EQ(group.history.size(), 2u);
  EXPECT_EQ(group.history[0].time, "2025-01-01T00:00:00Z");
  EXPECT_EQ(group.history[0].delay, 120u);
  // A delay of 0 is kept as an ordinary entry, and the unknown meanDelay beside it does not
  // disturb the read.
  EXPECT_EQ(group.history[1].delay, 0u);
  EXPECT_EQ(group.all, (std::vector<std::string>{"HK", "DIRECT"}));
  EXPECT_EQ(group.now, "HK");
  EXPECT_EQ(group.icon, "i.png");
}

TEST(ReadProxies, RequiredPartsFailTheWholeRead) {
  // One faulty record refuses the answer as a whole; no partial map comes back. The history must
  // be present even when it has no entries, its entries need both time and delay, and the name
  // must stand inside the record although the map key already gives it.
  for (const char* bad : {
           R"({})",
           R"({"proxies":null})",
           R"({"proxies":{"A":{"name":"A","type":"Direct"}}})",
           R"({"proxies":{"A":{"name":"A","type":"Direct","history":null}}})",
           R"({"proxies":{"A":{"name":"A","type":"Direct","history":[{"delay":1}]}}})",
           R"({"proxies":{"A":{"name":"A","type":"Direct","history":[{"time":"t"}]}}})",
           R"({"proxies":{"A":{"name":"A","type":"Direct","history":[{"time":"t","delay":-1}]}}})",
           R"({"proxies":{"A":{"name":"A","name":"B","type":"Direct","history":[]}}})",
           R"({"proxies":{"A":{"type":"Direct","history":[]}}})",
       }) {
    EXPECT_FALSE(read_proxies_response(bad)) << bad;
  }
}

TEST(ReadProxies, ANameSentTwiceKeepsTheLaterEntry) {
  // Both entries use the map key A. The second record replaces the first instead of raising the
  // duplicate error that a repeated record member causes, so the map ends with one entry of type
  // Second.
  auto read = read_proxies_response(R"({"proxies":{
      "A":{"name":"A","type":"First","history":[]},
      "A":{"name":"A","type":"Second","history":[]}}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->proxies.size(), 1u);
  EXPECT_EQ(read->proxies.at("A").type, "Second");
}

// Only the members of the root's "proxies" object form a map; every object below them, and the
// root itself, stays a record.
TEST(ReadProxies, MapRuleStopsAtTheMapItself) {
  // The repeats sit in a history entry, in a proxy record, at the root, and in an object named
  // "proxies" under an unknown key. The last shows two things: the name alone does not make a map,
  // and ignored values are still checked for repeated members.
  for (const char* bad : {
           R"({"proxies":{"A":{"name":"A","type":"T","history":[{"time":"t","time":"u","delay":1}]}}})",
           R"({"proxies":{"A":{"name":"A","type":"T","history":[],"type":"U"}}})",
           R"({"proxies":{},"proxies":{}})",
           R"({"x":{"proxies":{"A":1,"A":2}},"proxies":{}})",
       }) {
    const auto read = read_proxies_response(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_NE(read.error().find("duplicate field"), std::string::npos) << bad << " -> " << read.error();
  }
}

// A large map read member by member: every entry, its history and a group's list in order.
TEST(ReadProxies, ThousandsOfEntriesWithHistories) {
  std::string body = R"({"proxies":{)";
  constexpr int count = 5000;
  for (int i = 0; i < count; ++i) {
    const std::string name = "n" + std::to_string(i);
    // Entry i is named n followed by i and gets three history items with delays i, i+1 and i+2, so
    // a mixed-up entry shows in the checks below.
    body += "\"" + name + R"(":{"name":")" + name + R"(","type":"Shadowsocks","history":[)";
    for (int h = 0; h < 3; ++h) body += (h ? "," : "") + std::string(R"({"time":"t","delay":)") + std::to_string(i + h) + "}";
    // The comma after the last generated entry is valid because the group G is appended next; JSON
    // allows no comma before a closing brace.
    body += "]},";
  }
  // The three closing braces end G, the map and the root. The group's list is deliberately
  // unsorted, so a reader that reordered it would fail the last check.
  body += R"("G":{"name":"G","type":"Selector","history":[],"all":["n2","n0","n1"],"now":"n2"}}})";
  const auto read = read_proxies_response(body);
  ASSERT_TRUE(read) << read.error();
  // 5000 generated entries plus G make 5001.
  ASSERT_EQ(read->proxies.size(), count + 1u);
  // Samples the first two, a middle and the last entry. For i = 2500 the third history item must
  // hold 2502.
  for (const int i : {0, 1, 2500, count - 1}) {
    const auto& info = read->proxies.at("n" + std::to_string(i));
    EXPECT_EQ(info.name, "n" + std::to_string(i));
    ASSERT_EQ(info.history.size(), 3u);
    EXPECT_EQ(info.history[2].delay, static_cast<std::uint32_t>(i + 2));
  }
  EXPECT_EQ(read->proxies.at("G").all, (std::vector<std::string>{"n2", "n0", "n1"}));
}

// The delay test's read: every record as the full read has it but with an empty history; what
// the full read refuses outside the histories it refuses too, and a "history" that is no array
// (or sits elsewhere than in a record of the map) is read as the full read reads it.
TEST(ReadProxies, WithoutHistoryReadsTheSameRecordsWithEmptyHistories) {
  // Two of the "history" members here are not a proxy record's own: one inside G's unknown
  // "extra", one at the root. Their contents are plain numbers, and neither read may trip over
  // them.
  const std::string body = R"({"proxies":{
      "HK":{"name":"HK","type":"Shadowsocks","history":[{"time":"t","delay":5},{"time":"u","delay":7,"x":[[{}]]}]},
      "G":{"name":"G","type":"Selector","history":[{"time":"t","delay":9}],"all":["HK","DIRECT"],"now":"HK",
           "extra":{"history":[1]}}},
    "history":[1,2]})";
  const auto full = read_proxies_response(body);
  const auto lean = read_proxies_response_without_history(body);
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(lean) << lean.error();
  // Equal sizes together with the lookups by name below prove that both maps hold the same keys;
  // the loop alone would miss an extra entry in the lean map.
  ASSERT_EQ(lean->proxies.size(), full->proxies.size());
  for (const auto& [name, info] : full->proxies) {
    const auto& other = lean->proxies.at(name);
    // Makes sure the full read had a history to drop; without it the next check could pass on a
    // body that proves nothing.
    EXPECT_FALSE(info.history.empty()) << name;
    EXPECT_TRUE(other.history.empty()) << name;
    EXPECT_EQ(other.name, info.name);
    EXPECT_EQ(other.type, info.type);
    EXPECT_EQ(other.all, info.all);
    EXPECT_EQ(other.now, info.now);
  }

  // Histories that are no array, a repeated history, and arrays whose brackets do not match; [[[]]
  // opens three and closes two. The record B lacks its name and comes after a skipped history, so
  // checking must resume once the skip ends.
  for (const char* bad : {
           R"({"proxies":{"A":{"name":"A","type":"Direct","history":null}}})",
           R"({"proxies":{"A":{"name":"A","type":"Direct","history":5}}})",
           R"({"proxies":{"A":{"name":"A","type":"Direct","history":{"time":"t"}}}})",
           R"({"proxies":{"A":{"name":"A","type":"Direct","history":[],"history":[]}}})",
           R"({"proxies":{"A":{"name":"A","type":"Direct","history":[{"time":"t",]}}})",
           R"({"proxies":{"A":{"name":"A","type":"Direct","history":[[[]]}}})",
           R"({"proxies":{"A":{"name":"A","type":"Direct","history":[]},"B":{"type":"Direct","history":[]}}})",
           R"({"proxies":{"A":{"name":"A","type":"Direct","history":[{}]}}} x)",
       }) {
    EXPECT_FALSE(read_proxies_response_without_history(bad)) << bad;
  }
}

// A history nested deep, as a hostile controller could send: skipped without a crash, and a cut
// one refused.
TEST(ReadProxies, WithoutHistorySkipsDeepNestingAndRefusesItCut) {
  // Deep enough that a reader making one nested call per bracket would risk running out of stack.
  constexpr std::size_t depth = 200000;
  // Ends with the history's own bracket open, so "]}}}" below closes the history, the record, the
  // map and the root.
  const std::string head = R"({"proxies":{"A":{"name":"A","type":"Direct","history":[)";
  // The nested arrays are not valid history entries, having neither time nor delay, yet the read
  // succeeds: skipped contents are checked for structure, not for their members.
  const auto read = read_proxies_response_without_history(head + std::string(depth, '[') + std::string(depth, ']') + "]}}}");
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->proxies.at("A").history.empty());
  // Here 200001 brackets are open and one is closed, so the brace that follows does not match.
  EXPECT_FALSE(read_proxies_response_without_history(head + std::string(depth, '[') + "]}}}"));
}

// Hostile nesting inside a key the reader ignores: read, not a crash, at any depth.
TEST(ReadVersion, DeepNestingInAnUnknownKeyIsRead) {
  constexpr std::size_t depth = 200000;
  // Unlike the skipped history above, this nesting sits under an unknown key of the smallest
  // record, and the version before it must survive.
  const std::string body = R"({"version":"v","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const auto read = read_version_response(body);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, "v");
  // The brackets are never closed, so the final brace is a syntax error even though the value
  // would have been ignored.
  const std::string cut = R"({"version":"v","x":)" + std::string(depth, '[') + "}";
  EXPECT_FALSE(read_version_response(cut));
}

// The accepted ends are 0 and 4294967295, which is 2^32 - 1; one more is refused rather than
// wrapped to 0. The delay is required, so the controller's timeout message fails the read instead
// of passing for a delay.
TEST(ReadDelay, UnsignedThirtyTwoBitRange) {
  EXPECT_EQ(read_delay_response(R"({"delay":0})")->delay, 0u);
  EXPECT_EQ(read_delay_response(R"({"delay":4294967295})")->delay, 4294967295u);
  for (const char* bad : {R"({"delay":-1})", R"({"delay":4294967296})", R"({"delay":1.5})", R"({"delay":null})",
                          R"({"message":"Timeout"})"}) {
    EXPECT_FALSE(read_delay_response(bad)) << bad;
  }
}

TEST(ReadRules, SizeIsOptionalAndTheListRequired) {
  // The three rules cover a size that is sent, one that is missing and one that is null; the last
  // two both read as unset. The -1 shows that size is signed.
  auto read = read_rules_response(R"({"rules":[
      {"type":"DomainSuffix","payload":"example.com","proxy":"Proxy","size":-1},
      {"type":"Match","payload":"","proxy":"DIRECT"},
      {"type":"GeoIP","payload":"CN","proxy":"DIRECT","size":null,"index":3}]})");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->rules.size(), 3u);
  EXPECT_EQ(read->rules[0].size, -1);
  EXPECT_FALSE(read->rules[1].size);
  EXPECT_FALSE(read->rules[2].size);
  // Writing does not mirror what was received: this rule came without a size and goes out with a
  // null one. The comparison of dumped text also fixes the member order.
  EXPECT_EQ(rule_to_json(read->rules[1]).dump(), R"({"type":"Match","payload":"","proxy":"DIRECT","size":null})");
  EXPECT_EQ(rule_to_json(read->rules[0]).dump(),
            R"({"type":"DomainSuffix","payload":"example.com","proxy":"Proxy","size":-1})");

  EXPECT_TRUE(read_rules_response(R"({"rules":[]})")->rules.empty());
  // The list is required, so an error object is refused here, whereas read_config_response accepts
  // the same body.
  EXPECT_FALSE(read_rules_response(R"({"message":"Unauthorized"})"));
  // 2147483648 is one above the largest signed 32-bit value.
  EXPECT_FALSE(read_rules_response(R"({"rules":[{"type":"Match","payload":"","proxy":"DIRECT","size":2147483648}]})"));
}

// Shared by several tests below. WrongShapesFailTheWholeRead and InvalidUtf8IsReplacedNotRefused
// find fragments of this text literally, so a change of spacing or values here must be carried
// over to them.
constexpr const char* one_connection = R"({"downloadTotal":10,"uploadTotal":20,"connections":[
  {"id":"c1","metadata":{"network":"tcp","type":"HTTP Connect","sourceIP":"127.0.0.1","destinationIP":"127.0.0.1",
   "sourcePort":"50000","destinationPort":"443","host":"example.com","dnsMode":"normal","processPath":null,
   "process":"curl","specialProxy":"","inboundPort":"7890","uid":0},
   "upload":1,"download":2,"start":"2025-01-01T00:00:00.5+08:00","chains":["HK","Proxy"],"rule":"Match",
   "rulePayload":"","extra":[1]}],"memory":1234})";

TEST(ReadConnections, FullRecord) {
  auto read = read_connections_response(one_connection);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->download_total, 10u);
  EXPECT_EQ(read->upload_total, 20u);
  EXPECT_EQ(read->memory, 1234u);
  // The list itself is optional, so it is checked for presence before its size.
  ASSERT_TRUE(read->connections);
  ASSERT_EQ(read->connections->size(), 1u);
  const auto& c = read->connections->front();
  EXPECT_EQ(c.id, "c1");
  EXPECT_EQ(c.metadata.type, "HTTP Connect");
  // Ports in the metadata are text, not numbers; a bare 50000 is refused in
  // WrongShapesFailTheWholeRead.
  EXPECT_EQ(c.metadata.source_port, "50000");
  EXPECT_EQ(c.metadata.destination_port, "443");
  EXPECT_EQ(c.metadata.host, "example.com");
  EXPECT_FALSE(c.metadata.process_path);
  EXPECT_EQ(c.metadata.process, "curl");
  EXPECT_EQ(c.metadata.special_proxy, "");
  EXPECT_EQ(c.upload, 1u);
  EXPECT_EQ(c.download, 2u);
  EXPECT_EQ(c.chains, (std::vector<std::string>{"HK", "Proxy"}));
  EXPECT_EQ(c.rule, "Match");
}

TEST(ReadConnections, OptionalListAndDefaults) {
  // A null list and a missing one both leave connections unset, while [] gives a list that is
  // present and has no elements. Callers must test for presence before using it.
  auto null_list = read_connections_response(R"({"downloadTotal":0,"uploadTotal":0,"connections":null})");
  ASSERT_TRUE(null_list);
  EXPECT_FALSE(null_list->connections);
  EXPECT_FALSE(null_list->memory);

  auto totals_only = read_connections_response(R"({"downloadTotal":5,"uploadTotal":7,"memory":null})");
  ASSERT_TRUE(totals_only);
  EXPECT_FALSE(totals_only->connections);
  EXPECT_FALSE(totals_only->memory);
  EXPECT_EQ(totals_only->upload_total, 7u);
  EXPECT_EQ(totals_only->download_total, 5u);

  auto empty = read_connections_response(R"({"downloadTotal":0,"uploadTotal":0,"connections":[]})");
  ASSERT_TRUE(empty && empty->connections);
  EXPECT_TRUE(empty->connections->empty());

  // The upload total is the largest unsigned 64-bit value, so a detour through a signed or
  // floating-point number would spoil it. The connection carries none of its optional members.
  auto sparse = read_connections_response(R"({"downloadTotal":0,"uploadTotal":18446744073709551615,"connections":[
      {"id":"x","metadata":{"network":"tcp","type":"Socks5","sourceIP":"::1","destinationIP":"::1",
       "sourcePort":"1","destinationPort":"2"},"upload":0,"download":0,"start":"s","chains":[],"rule":"Match"}]})");
  ASSERT_TRUE(sparse) << sparse.error();
  EXPECT_EQ(sparse->upload_total, 18446744073709551615u);
  // Missing members take two forms: rule_payload, host and dns_mode are plain strings with a
  // default, while process, process_path and special_proxy stay unset.
  const auto& c = sparse->connections->front();
  EXPECT_EQ(c.rule_payload, "");
  EXPECT_EQ(c.metadata.host, "");
  EXPECT_EQ(c.metadata.dns_mode, "");
  EXPECT_FALSE(c.metadata.process || c.metadata.process_path || c.metadata.special_proxy);
}

TEST(ReadConnections, WrongShapesFailTheWholeRead) {
  // Returns a copy of the shared body with the first occurrence of one fragment exchanged, so a
  // row differs from a good answer in one place.
  const auto with = [](const std::string& from, const std::string& to) {
    std::string body = one_connection;
    const auto at = body.find(from);
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // a string. If the fragment is not found, replace throws std::out_of_range on the npos
    // position.
    EXPECT_NE(at, std::string::npos) << from;
    return body.replace(at, from.size(), to);
  };
  // The body is a std::string because with() returns a temporary, which a plain pointer would
  // outlive. Among the rows, 18446744073709551616 is one above the unsigned 64-bit range, and the
  // inserted empty metadata must be reported as a duplicate, not for the members it lacks.
  const struct {
    std::string body;
    const char* error_part;
  } bad[] = {
      {with(R"("sourcePort":"50000")", R"("sourcePort":50000)"), "sourcePort"},
      {with(R"("host":"example.com")", R"("host":null)"), "host"},
      {with(R"("rulePayload":"")", R"("rulePayload":null)"), "rulePayload"},
      {with(R"("uploadTotal":20)", R"("uploadTotal":-1)"), "uploadTotal"},
      {with(R"("uploadTotal":20)", R"("uploadTotal":1.5)"), "uploadTotal"},
      {with(R"("uploadTotal":20)", R"("uploadTotal":"20")"), "uploadTotal"},
      {with(R"("uploadTotal":20)", R"("uploadTotal":18446744073709551616)"), "uploadTotal"},
      {with(R"("upload":1)", R"("upload":1,"upload":1)"), "duplicate field `upload`"},
      {with(R"("chains":["HK","Proxy"])", R"("chains":null)"), "chains"},
      {with(R"("id":"c1")", R"("id":"c1","metadata":{})"), "duplicate field `metadata`"},
      {std::string(one_connection) + " trailing", ""},
      {R"({"message":"Unauthorized"})", "missing field `downloadTotal`"},
      {"", ""},
      {" \n ", ""},
  };
  for (const auto& c : bad) {
    auto read = read_connections_response(c.body);
    ASSERT_FALSE(read) << c.body;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
  }
}

TEST(ReadConnections, InvalidUtf8IsReplacedNotRefused) {
  std::string body = one_connection;
  // Overwrites the 11 bytes of the host with a text whose third byte, 0xFF, cannot occur in UTF-8.
  body.replace(body.find("example.com"), 11, "ex\xFFmple.com");
  auto read = read_connections_response(body);
  ASSERT_TRUE(read) << read.error();
  // EF BF BD is U+FFFD, the replacement character. The bytes on either side of the bad one are
  // kept.
  EXPECT_EQ(read->connections->front().metadata.host, "ex\xEF\xBF\xBDmple.com");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPrefix) {
  // E6 97 is a correct start of a three-byte sequence, so both bytes share one replacement. In ED
  // A0 80 the second byte may not follow ED, so no longer prefix forms and three replacements
  // result. "a\xFF" "b" is split because b is a hex digit and would otherwise be taken into the
  // escape.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE6\x97", "\xEF\xBF\xBD"},                      // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(RequestBodies, PatchAndReload) {
  ConfigsPatch patch;
  // Unset members are left out instead of being written as null, so an untouched patch gives an
  // empty object and names no setting.
  EXPECT_EQ(configs_patch_body(patch), "{}");
  patch.mode = "global";
  EXPECT_EQ(configs_patch_body(patch), R"({"mode":"global"})");
  // The values fill the members in declaration order, so reordering the struct would change what
  // this line means. The final false must appear in the output: it is a set value, not an unset
  // one.
  patch = ConfigsPatch{7890, 7891, 7892, true, "rule", "debug", false};
  EXPECT_EQ(configs_patch_body(patch),
            R"({"port":7890,"socks-port":7891,"mixed-port":7892,"allow-lan":true,"mode":"rule","log-level":"debug","ipv6":false})");
  // The path has single backslashes in the raw string; JSON escaping doubles them in the body.
  EXPECT_EQ(reload_configs_body(R"(C:\data\runtime.yaml)"), R"({"path":"C:\\data\\runtime.yaml","payload":""})");
}

TEST(DelayHistoryForm, HistoryMemberInOrder) {
  // ordered_json keeps the order of insertion; the default json type sorts its keys and would put
  // history before name.
  nlohmann::ordered_json object;
  object["name"] = "HK";
  serialize_delay_history(object, {});
  EXPECT_EQ(object.dump(), R"({"name":"HK","history":[]})");
  // The second call on the same object replaces the earlier history in its place rather than
  // appending to it or adding a second member.
  serialize_delay_history(object, {{"t1", 10}, {"t2", 0}});
  EXPECT_EQ(object.dump(), R"({"name":"HK","history":[{"time":"t1","delay":10},{"time":"t2","delay":0}]})");
}

}  // namespace
}  // namespace pelio
