// The grouping reads a subscription's text straight from the parser's events, and falls back to
// the parsed tree only for documents that use aliases. Both must give the same answer for every
// text: each fixture below goes through the text path and through the tree path, and through the
// command, whose answer text must be what a JSON value of the tree path's result writes.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "country/nodes_by_country.h"
#include "country/provider_fixture.h"
#include "country/subscription_source.h"
#include "kit/log_capture.h"
#include "lib/dispatcher.h"
#include "state/app_state.h"
#include "utils/yaml.h"

namespace pelio {
namespace {

using test::LogCapture;

// Many entries in the flow style the large benchmark uses.
std::string large_flow(int count) {
  // The six names mix ways a country can be found, or not: a flag, an English alias, a capital
  // code, a Chinese alias, a traffic notice and a plain word. As 6 and 7 share no factor, 42
  // entries in a row pair each name with each type.
  const char* names[] = {"🇭🇰 香港 {n} | IPLC", "Japan Tokyo {n}", "US-{n}", "新加坡{n}", "剩余流量：{n}GB", "Relay {n}"};
  const char* types[] = {"ss", "vmess", "trojan", "vless", "hysteria2", "tuic", "wireguard"};
  std::string text = "mode: rule\nproxies:\n";
  for (int i = 0; i < count; ++i) {
    std::string name = names[i % 6];
    // Each template has to contain {n}: without it find returns npos and replace throws
    // std::out_of_range. Entry 2 becomes US-2.
    name.replace(name.find("{n}"), 3, std::to_string(i));
    // With the 500 entries used below the ports run from 0 to 499 * 7 = 3493. Ports above 65535
    // would first appear at entry 9363, where 9363 * 7 = 65541.
    text += "  - {name: \"" + name + "\", server: n" + std::to_string(i) + ".example.com, port: " +
            std::to_string(i * 7 % 70000) + ", type: " + types[i % 7] + ", udp: true}\n";
  }
  return text;
}

// The same in block style, every entry five lines.
std::string large_block(int count) {
  std::string text = "proxies:\n";
  for (int i = 0; i < count; ++i) {
    // The dashes stand in the same column as the proxies key, which YAML allows for a block list
    // under a mapping key. The names differ only in their number, so the entries share one alias,
    // and the first has port 0.
    text += "- name: Hong Kong " + std::to_string(i) + "\n  type: trojan\n  server: 127.0.0.1\n  port: " +
            std::to_string(i) + "\n  sni: a.example.com\n";
  }
  return text;
}

// The brackets sit inside an entry, inside the list, inside the root mapping, so the document is
// three levels deeper than the argument: 250 gives 253 levels, within the bound of 256, and 300
// gives 303, beyond it.
std::string nested(int depth) {
  return "proxies:\n  - {name: deep, type: ss, opts: " + std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']') + "}\n";
}

// Each level doubles what the aliases expand to.
std::string alias_bomb() {
  // a0 holds ten scalars and each later level is a list of ten aliases of the level before, so a1
  // stands for 100 scalars, a5 for 1000000 and a9 for ten thousand million, from a text of only a
  // dozen lines.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev + ", " + prev + ", " +
            prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + "]\n";
  }
  // The entry puts the expansion under a key that the grouping has no use for. The document must
  // still be refused for its node count, as the expected message for this fixture says.
  return text + "proxies:\n  - {name: HK, list: *a9}\n";
}

// The label is more than a trace message: the tests below look fixtures up by it, so it must stay
// unique and be changed in both places together. The text is the whole subscription.
struct Fixture {
  std::string label;
  std::string text;
};

// Builds the full list anew on each call, running the inline lambdas at once. Backslashes doubled
// in the literals reach the YAML parser as its own escapes: the \\0 in a name is two characters
// here and does not end the C string. The \xff of the invalid UTF-8 fixture, in contrast, is a raw
// byte.
std::vector<Fixture> fixtures() {
  return {
      {"real-shaped subscription", test::real_shaped},
      {"flow entries", large_flow(500)},
      {"block entries", large_block(300)},
      {"field order and other keys", "proxies:\n  - {port: 8, cipher: x, server: s, type: ss, name: 香港}\n"},
      {"fields only in nested mappings",
       "proxies:\n  - {ws-opts: {name: HK, type: ss, server: s, port: 1}, plugin-opts: [{name: JP}]}\n"},
      {"entries that are no mappings", "proxies:\n  - just text\n  - [name, HK]\n  - ~\n  -\n  - [[a]]\n  - {}\n"},
      {"empty list", "proxies: []\n"},
      {"empty value", "proxies:\n"},
      {"list of one empty entry", "proxies:\n  -\n"},
      {"proxies is a mapping", "proxies: {name: HK, type: ss}\n"},
      {"proxies is a scalar", "proxies: HK\n"},
      {"no proxies key", "port: 7890\nproxy-groups: []\n"},
      {"proxies only nested", "other:\n  proxies:\n    - {name: HK}\n"},
      {"quoted and tagged proxies key",
       "\"proxies\":\n  - {name: HK, type: ss}\n!!str other: 1\n"},
      {"root is a list", "- proxies:\n  - {name: HK}\n"},
      {"root is a scalar", "proxies\n"},
      {"empty text", ""},
      {"only comments", "# nothing\n# here\n"},
      {"document markers", "%YAML 1.1\n---\nproxies:\n  - {name: 日本, type: vless}\n...\n"},
      {"second document", "proxies:\n  - {name: HK}\n---\nproxies: []\n"},
      {"second empty document", "proxies: []\n---\n"},
      {"complex keys", "? [a, b]\n: 1\nproxies:\n  - ? {name: x}\n    : y\n    name: 台湾\n    ? [port]\n    : 9\n"},
      {"non-string names",
       "proxies:\n  - {name: 123}\n  - {name: true}\n  - {name: null}\n  - {name: ~}\n  - {name: 1.5e3}\n"
       "  - {name: 0x1F}\n  - {name: .inf}\n  - {name: -.5}\n  - {name: +12}\n  - {name: 12ab}\n  - {name: yes}\n"
       "  - {name: }\n  - {name: [HK]}\n  - {name: {a: HK}}\n  - {name: ''}\n"},
      {"non-string types and servers",
       "proxies:\n  - {name: a, type: 5, server: 127}\n  - {name: b, type: [ss], server: {h: x}}\n"
       "  - {name: c, type: 'ss', server: \"127.0.0.1\"}\n  - {name: d, type: False, server: NULL}\n"},
      {"ports",
       "proxies:\n  - {name: a, port: '443'}\n  - {name: b, port: 0x1bb}\n  - {name: c, port: 0o17}\n"
       "  - {name: d, port: 65535}\n  - {name: e, port: 65536}\n  - {name: f, port: -1}\n  - {name: g, port: -0}\n"
       "  - {name: h, port: +80}\n  - {name: i, port: 1_000}\n  - {name: j, port: 443.0}\n"
       "  - {name: k, port: 99999999999999999999999}\n  - {name: l, port: [1]}\n  - {name: m, port: !!int 8080}\n"
       "  - {name: n, port: !!str 8080}\n  - {name: o, port: \"8080\"}\n  - {name: p, port: ~}\n  - {name: q, port: 0b101}\n"},
      {"tags",
       "!config\nproxies: !nodes\n  - !entry {name: !!str 99, type: !!str ss, server: !custom s, port: !!int 0x10}\n"
       "  - {name: !!int 5, type: !<tag:yaml.org,2002:str> vmess}\n  - !!map {name: 香港 !!str}\n"},
      {"scalar styles",
       "proxies:\n  - name: 'single ''quoted'' 🇭🇰'\n    type: \"ss\"\n  - name: \"tab\\tquote\\\"slash\\\\ \\u263A \\x41 \\L \\N\"\n"
       "  - name: |\n      literal\n      HK\n  - name: >\n      folded\n      JP\n  - name: plain\n      continued US\n"},
      {"control characters and escapes for the answer",
       "proxies:\n  - {name: \"nul\\0 bell\\a esc\\e del\\x7f\", server: \"back\\\\slash \\\"q\\\"\", type: \"\\r\\n\\b\\f\"}\n"},
      {"unicode names", "proxies:\n  - {name: 🇦🇪 迪拜 01}\n  - {name: 🇹🇷土耳其}\n  - {name: Россия Москва}\n  - {name: 🏳️‍🌈 test}\n"},
      {"anchors without aliases", "proxies:\n  - &first {name: &n HK 01, type: ss}\n  - &second {name: JP, type: &t vmess}\n"},
      {"aliased entries",
       "base: &base {type: ss, server: 127.0.0.1, port: 1}\nt: &t x\nproxies:\n  - *base\n  - {name: HK, type: *t}\n"},
      {"alias before its anchor", "proxies:\n  - {name: HK, type: *t}\nt: &t x\n"},
      {"aliased fields",
       "defaults:\n  - &n 🇯🇵 日本\n  - &p 443\nproxies:\n  - {name: *n, port: *p, type: ss}\n  - {name: *n, port: *p}\n"},
      {"aliased list", "list: &list\n  - {name: 新加坡, type: trojan}\n  - {name: US, type: ss}\nproxies: *list\n"},
      {"alias as a key", "k: &k name\nproxies:\n  - {*k : HK, type: ss}\n"},
      {"alias repeating a key", "k: &k name\nproxies:\n  - {name: HK, *k : JP}\n"},
      {"merge key", "base: &base {type: ss, port: 1}\nproxies:\n  - {<<: *base, name: 香港}\n"},
      {"merge key without alias", "proxies:\n  - {<<: {type: ss}, name: 香港, type: vmess}\n"},
      {"unknown anchor", "proxies:\n  - {name: *nowhere}\n"},
      {"alias bomb", alias_bomb()},
      {"duplicate field in an entry", "proxies:\n  - {name: a, name: b}\n"},
      {"duplicate key elsewhere", "proxies:\n  - {name: a}\nrules: {x: 1, x: 2}\n"},
      {"duplicate key written differently", "proxies:\n  - {name: a, \"name\": b}\n"},
      {"duplicate proxies key", "proxies: []\nproxies:\n  - {name: HK}\n"},
      {"many keys in an entry", [] {
         std::string text = "proxies:\n  - {name: HK";
         // Adds k0 to k39, so that type comes after forty keys of no interest and must still be
         // picked up; with name that makes 42 different keys in one entry.
         for (int i = 0; i < 40; ++i) text += ", k" + std::to_string(i) + ": v";
         return text + ", type: ss}\n";
       }()},
      {"many keys in an entry, one repeated", [] {
         std::string text = "proxies:\n  - {name: HK";
         for (int i = 0; i < 40; ++i) text += ", k" + std::to_string(i) + ": v";
         // The repeated k3 comes 36 keys after the first one, k4 to k39 lying between, so a check
         // that only compares neighbouring or recent keys would miss it.
         return text + ", k3: again}\n";
       }()},
      {"unclosed flow", "proxies: [\n"},
      {"bad indentation", "proxies:\n  - name: a\n   type: b\n"},
      {"tab indentation", "proxies:\n\t- {name: a}\n"},
      {"mapping value in a plain scalar", "a: b: c\n"},
      {"invalid escape", "proxies:\n  - {name: \"\\ud800\"}\n"},
      {"invalid UTF-8", "proxies:\n  - {name: \xff}\n"},
      {"error after the list", "proxies:\n  - {name: HK}\nrules: [\n"},
      {"one name ten thousand times", [] {
         std::string text = "proxies:\n";
         // Only the server differs from entry to entry, so it is the field that shows when a path
         // drops, swaps or mixes up entries of the same name.
         for (int i = 0; i < 10000; ++i) text += "  - {name: 香港 01, type: ss, server: s" + std::to_string(i) + ", port: 1}\n";
         return text;
       }()},
      {"repeated names between other entries",
       "proxies:\n  - {name: A, type: ss, server: a}\n  - {name: 7, server: b}\n  - {name: '7', server: c}\n"
       "  - {name: '', server: d}\n  - {name: \"\", server: e}\n  - {name: , server: f}\n  - {name: ~, server: g}\n"
       "  - {name: a, server: h}\n  - {name: 'A ', server: i}\n  - {name: A, type: vmess, server: j}\n"
       "  - {server: k, name: A}\n  - [name, A]\n  - {ws-opts: {name: A}}\n"},
      {"repeated names through aliases",
       "n: &n 日本 01\nproxies:\n  - {name: *n, server: a}\n  - {name: 日本 01, server: b}\n  - {name: *n, server: c}\n"},
      {"deep nesting within the bound", nested(250)},
      {"deep nesting beyond the bound", nested(300)},
  };
}

// The tree path: the whole document parsed, then grouped.
Result<NodesByCountryResult> group_from_tree(std::string_view text) {
  // The overload taking a parsed tree is called here, while the tests hand the other one the raw
  // text; that difference is what keeps the two paths apart.
  const auto parsed = yaml::parse(text);
  // The prefix has to be the one the text path puts before a parse error, as expect_same compares
  // whole messages. Failures of the grouping itself, such as a document with no nodes, pass
  // through the last line unchanged.
  if (!parsed) return fail(AppError::message("解析订阅失败: " + parsed.error().text()));
  return group_nodes_by_country(*parsed);
}

// Compares by position, so the order of countries, groups, nodes and protocols counts as well as
// their content. A failed ASSERT leaves only this function; the caller carries on with its own
// checks.
void expect_same(const Result<NodesByCountryResult>& text_path, const Result<NodesByCountryResult>& tree_path) {
  // GoogleTest evaluates the streamed part only when the check fails. Then exactly one side holds
  // an error, and the conditional picks that side; with two successes there would be no error to
  // read.
  ASSERT_EQ(text_path.has_value(), tree_path.has_value())
      << (text_path ? tree_path.error().message_text() : text_path.error().message_text());
  // Two failures agree only if code and message are equal. There are no results to compare then,
  // so the function ends before dereferencing them.
  if (!text_path) {
    EXPECT_EQ(text_path.error().code(), tree_path.error().code());
    EXPECT_EQ(text_path.error().message_text(), tree_path.error().message_text());
    return;
  }
  const NodesByCountryResult& a = *text_path;
  const NodesByCountryResult& b = *tree_path;
  EXPECT_EQ(a.total_count, b.total_count);
  // The size checks are ASSERTs because the loops index both lists by the length of the first;
  // going on after a mismatch could read past the end of the second.
  ASSERT_EQ(a.countries.size(), b.countries.size());
  for (std::size_t i = 0; i < a.countries.size(); ++i) {
    EXPECT_EQ(a.countries[i].code, b.countries[i].code);
    EXPECT_EQ(a.countries[i].name, b.countries[i].name);
    EXPECT_EQ(a.countries[i].flag, b.countries[i].flag);
  }
  ASSERT_EQ(a.nodes_by_country.size(), b.nodes_by_country.size());
  for (std::size_t g = 0; g < a.nodes_by_country.size(); ++g) {
    EXPECT_EQ(a.nodes_by_country[g].first, b.nodes_by_country[g].first);
    const auto& x = a.nodes_by_country[g].second;
    const auto& y = b.nodes_by_country[g].second;
    ASSERT_EQ(x.size(), y.size()) << a.nodes_by_country[g].first;
    for (std::size_t i = 0; i < x.size(); ++i) {
      // Names the group and the position in it, for example JP #3, since a bare field mismatch
      // would not tell which node it belongs to.
      SCOPED_TRACE(std::string(a.nodes_by_country[g].first) + " #" + std::to_string(i));
      EXPECT_EQ(x[i].name, y[i].name);
      EXPECT_EQ(x[i].protocol, y[i].protocol);
      EXPECT_EQ(x[i].server, y[i].server);
      EXPECT_EQ(x[i].port, y[i].port);
      EXPECT_EQ(x[i].country_code, y[i].country_code);
    }
  }
  ASSERT_EQ(a.protocol_stats.size(), b.protocol_stats.size());
  for (std::size_t i = 0; i < a.protocol_stats.size(); ++i) {
    EXPECT_EQ(a.protocol_stats[i].protocol, b.protocol_stats[i].protocol);
    EXPECT_EQ(a.protocol_stats[i].count, b.protocol_stats[i].count);
  }
}

TEST(GroupingPaths, TextAndTreeAgree) {
  for (const Fixture& fixture : fixtures()) {
    SCOPED_TRACE(fixture.label);
    LogCapture text_log;
    const auto text_path = group_nodes_by_country(fixture.text);
    // One capture serves both paths in turn, so the events of the first must be taken before the
    // clear; what is captured afterwards belongs to the tree path alone.
    const auto text_events = text_log.events();
    text_log.clear();
    const auto tree_path = group_from_tree(fixture.text);
    expect_same(text_path, tree_path);
    const auto tree_events = text_log.events();
    // The paths must also log the same messages in the same order. Being in the test body, this
    // ASSERT ends the whole test, and the remaining fixtures are not tried.
    ASSERT_EQ(text_events.size(), tree_events.size());
    for (std::size_t i = 0; i < text_events.size(); ++i) EXPECT_EQ(text_events[i].message, tree_events[i].message);
  }
}

// The fixtures mean what they say: the paths agree on answers, not merely on failing alike.
TEST(GroupingPaths, FixturesCoverAnswersAndEachKindOfFailure) {
  // Pairs a label with the start of the expected error; an empty string means that the grouping
  // succeeds with at least one node. Positions count from 1: in the third line of the duplicate
  // key fixture, rules: {x: 1, x: 2}, the second x is in column 15. For the key repeated through
  // an alias, column 16 is where *k stands, not where its anchor is.
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"real-shaped subscription", ""},
      {"aliased entries", ""},
      {"aliased list", ""},
      {"merge key", ""},
      {"no proxies key", "订阅中没有节点"},
      {"second document", "解析订阅失败: more than one document at line 3 column 1"},
      {"alias bomb", "解析订阅失败: document has more than 1000000 nodes from aliases"},
      {"duplicate key elsewhere", "解析订阅失败: duplicate key `x` at line 3 column 15"},
      {"alias repeating a key", "解析订阅失败: duplicate key `name` at line 3 column 16"},
      {"deep nesting beyond the bound", "解析订阅失败: nesting deeper than 256 levels"},
      {"invalid UTF-8", "解析订阅失败: invalid leading UTF-8 octet"},
  };
  const auto all = fixtures();
  for (const auto& [label, message] : expected) {
    const auto it = std::find_if(all.begin(), all.end(), [&](const Fixture& f) { return f.label == label; });
    // Catches a label that was renamed in the fixtures but not here, before the iterator is
    // dereferenced.
    ASSERT_NE(it, all.end()) << label;
    const auto result = group_nodes_by_country(it->text);
    if (message.empty()) {
      ASSERT_TRUE(result.has_value()) << label << ": " << result.error().message_text();
      EXPECT_GT(result->total_count, 0u) << label;
    } else {
      ASSERT_FALSE(result.has_value()) << label;
      // Compares the beginning only, so detail that follows the listed words does not have to be
      // spelled out in the table.
      EXPECT_TRUE(result.error().message_text().starts_with(message)) << label << ": " << result.error().message_text();
    }
  }
  // Aliases resolve as copies: the aliased list's entries are grouped.
  const auto aliased = group_nodes_by_country(
      std::find_if(all.begin(), all.end(), [](const Fixture& f) { return f.label == "aliased fields"; })->text);
  ASSERT_TRUE(aliased.has_value());
  // Both entries take their name from the anchor with the Japanese flag, so JP has to be the first
  // country, and its first node must carry the port 443 that came through the second alias.
  ASSERT_EQ(aliased->countries.at(0).code, "JP");
  EXPECT_EQ(aliased->nodes_by_country.at(0).second.at(0).port, 443);
}

// Shared between the command test and the subscription source it installs. The lambda there
// captures nothing and reads this variable on each call, so a new fixture is put in place by
// assignment, before the command is invoked.
std::string fixture_text;

// What the command answered before its answer was written straight to text: a JSON value of the
// result, written by the JSON library.
std::string reference_answer(const NodesByCountryResult& result) {
  // Starts as an explicit array because a default JSON value is null: a result with no countries
  // must be written as [], not null. The same goes for the other lists and objects here.
  Json countries = Json::array();
  for (const CountryItem& item : result.countries) {
    // Each inner pair begins with a string, so the library takes the braces for an object with
    // three fields and not for a list of lists.
    countries.push_back({{"code", item.code}, {"name", item.name}, {"flag", item.flag}});
  }
  Json by_country = Json::object();
  for (const auto& [code, nodes] : result.nodes_by_country) {
    Json list = Json::array();
    for (const CountryNode& node : nodes) {
      list.push_back({{"name", node.name},
                      {"protocol", node.protocol},
                      {"server", node.server},
                      {"port", node.port},
                      {"countryCode", node.country_code}});
    }
    by_country[std::string(code)] = std::move(list);
  }
  Json stats = Json::array();
  for (const ProtocolStat& stat : result.protocol_stats) stats.push_back({{"protocol", stat.protocol}, {"count", stat.count}});
  Json answer = Json::object();
  answer["countries"] = std::move(countries);
  answer["nodesByCountry"] = std::move(by_country);
  answer["totalCount"] = result.total_count;
  answer["protocolStats"] = std::move(stats);
  // Without an argument dump writes compact text. The test compares it with the command's answer
  // byte for byte, so spacing, field names, field order, number format and string escapes all have
  // to match.
  return answer.dump();
}

TEST(GroupingPaths, CommandAnswersWhatTheTreePathGives) {
  // The text is wrapped in an optional that holds a value even when the text is empty, so the
  // empty fixture reaches the command as an empty subscription and not as an absent one.
  set_subscription_source([]() -> SubscriptionText { return std::optional<std::string>(fixture_text); });
  Dispatcher dispatcher(std::make_shared<AppState>());
  for (const Fixture& fixture : fixtures()) {
    SCOPED_TRACE(fixture.label);
    fixture_text = fixture.text;
    const auto answer = dispatcher.invoke_and_wait("get_nodes_grouped_by_country", Json::object());
    ASSERT_TRUE(answer.has_value());
    const auto expected = group_from_tree(fixture.text);
    // The outer value says that the call was answered, ok that the command succeeded. Success must
    // match the tree path before the branch below, which reads the text as a result or as an error
    // record.
    ASSERT_EQ(answer->ok, expected.has_value()) << answer->text;
    if (expected) {
      EXPECT_EQ(answer->text, reference_answer(*expected));
      // Adds something only when the comparison above fails: it then tells whether the differing
      // answer is at least well-formed JSON.
      EXPECT_TRUE(nlohmann::json::accept(answer->text));
    } else {
      // The rejection record, but for the time it was made at.
      auto record = nlohmann::json::parse(answer->text);
      // Both records are parsed so that the timestamp can be taken out of each; the rest, whatever
      // fields it has, must be equal.
      auto expected_record = nlohmann::json::parse(expected.error().into_error_text());
      record.erase("timestamp");
      expected_record.erase("timestamp");
      EXPECT_EQ(record, expected_record);
    }
  }
  set_subscription_source(nullptr);
}

}  // namespace
}  // namespace pelio
