/*
 * Checks how subscription YAML becomes nodes grouped by country, with totals and protocol counts,
 * at two levels. The GroupNodesByCountry tests hand text straight to the grouping function and
 * inspect the returned structure, its defaults and its errors. The NodesByCountryCommand tests
 * send the command through a dispatcher and read back JSON text, so they also cover where the
 * subscription comes from. That source and the app handle are process-wide state: a test sets them
 * before the call, and they have to be cleared afterwards or they leak into the next test.
 */
#include "country/nodes_by_country.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "country/subscription_source.h"
#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "lib/dispatcher.h"
#include "state/app_state.h"
#include "utils/app_handle.h"

namespace pelio {
namespace {

using test::LogCapture;

// Seven list entries, each bending a different field. The last one's port 0x1BB is hexadecimal for
// 443, so a valid port survives although the name, type and server beside it are numbers.
constexpr const char* subscription = R"(port: 7890
proxies:
  - {name: "🇭🇰 香港 01", type: ss, server: hk1.example.com, port: 443}
  - {name: "香港 02", type: vmess, server: hk2.example.com, port: 8443}
  - {name: "Japan Tokyo", type: ss, server: jp.example.com, port: 70000}
  - {type: trojan, server: x.example.com, port: "443"}
  - just a string
  - {name: "", type: ss, server: e.example.com, port: -1}
  - name: 123
    type: 5
    server: 7
    port: 0x1BB
proxy-groups: []
)";

TEST(GroupNodesByCountry, GroupsCountsAndFieldDefaults) {
  LogCapture log;
  const auto result = group_nodes_by_country(subscription);
  ASSERT_TRUE(result.has_value()) << result.error().message_text();

  // Groups come largest first: 4, 2 and 1 nodes. The size is asserted before indexing, since a
  // shorter vector would be read out of bounds.
  ASSERT_EQ(result->countries.size(), 3u);
  EXPECT_EQ(result->countries[0].code, "OTHER");  // 4 nodes
  EXPECT_EQ(result->countries[1].code, "HK");     // 2 nodes
  EXPECT_EQ(result->countries[1].name, "香港");
  EXPECT_EQ(result->countries[1].flag, "🇭🇰");
  EXPECT_EQ(result->countries[2].code, "JP");
  EXPECT_EQ(result->total_count, 7u);

  struct Expected {
    const char* name;
    const char* protocol;
    const char* server;
    std::uint16_t port;
  };
  // Compares one group with its expected nodes in file order. A failed ASSERT leaves only this
  // lambda, so the remaining groups are still checked; the size check keeps the loop within both
  // vectors.
  auto check = [&](std::size_t group, std::string_view code, std::vector<Expected> nodes) {
    ASSERT_EQ(result->nodes_by_country[group].first, code);
    const auto& actual = result->nodes_by_country[group].second;
    ASSERT_EQ(actual.size(), nodes.size()) << code;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      SCOPED_TRACE(std::string(code) + " #" + std::to_string(i));
      EXPECT_EQ(actual[i].name, nodes[i].name);
      EXPECT_EQ(actual[i].protocol, nodes[i].protocol);
      EXPECT_EQ(actual[i].server, nodes[i].server);
      EXPECT_EQ(actual[i].port, nodes[i].port);
      EXPECT_EQ(actual[i].country_code, code);
    }
  };
  check(0, "OTHER",
        {{"Unknown", "trojan", "x.example.com", 0},  // port written as a string
         {"Unknown", "unknown", "", 0},              // a plain string element
         {"", "ss", "e.example.com", 0},             // empty name stays empty; negative port
         {"Unknown", "unknown", "", 443}});          // numbers are no names, types or servers
  check(1, "HK", {{"🇭🇰 香港 01", "ss", "hk1.example.com", 443}, {"香港 02", "vmess", "hk2.example.com", 8443}});
  check(2, "JP", {{"Japan Tokyo", "ss", "jp.example.com", 0}});  // 70000 does not fit a port: 0, not 4464

  // Defaults are counted like real protocols: ss has two named nodes plus the empty-named one, and
  // unknown has the plain string plus the entry with type 5. The two protocols with one node each
  // are checked by count alone, which leaves their order open.
  ASSERT_EQ(result->protocol_stats.size(), 4u);
  EXPECT_EQ(result->protocol_stats[0].protocol, "ss");
  EXPECT_EQ(result->protocol_stats[0].count, 3u);
  EXPECT_EQ(result->protocol_stats[1].protocol, "unknown");
  EXPECT_EQ(result->protocol_stats[1].count, 2u);
  EXPECT_EQ(result->protocol_stats[2].count, 1u);
  EXPECT_EQ(result->protocol_stats[3].count, 1u);

  EXPECT_EQ(log.count(LogLevel::Info, "Found 7 proxies in subscription"), 1u);
  EXPECT_EQ(log.count(LogLevel::Info, "Grouped into 3 countries, total 7 nodes"), 1u);
  // Together with the two counts above, this rules out extra log lines, such as a warning per odd
  // entry.
  EXPECT_EQ(log.events().size(), 2u);
}

TEST(GroupNodesByCountry, PortsAndTexts) {
  // A port counts only if the scalar resolves to a YAML integer from 0 to 65535; everything else
  // gives 0. Octal 0o17 is 8 + 7 = 15. 65536 would also wrap to 0 in 16 bits, so 70000 is the case
  // that tells a range check from truncation.
  const std::pair<const char*, std::uint16_t> ports[] = {
      {"0", 0}, {"65535", 65535}, {"65536", 0}, {"70000", 0}, {"-0", 0}, {"+80", 80}, {"0o17", 15},
      {"0x1bb", 443}, {"443.0", 0}, {"'443'", 0}, {"~", 0}, {"true", 0}, {"[443]", 0}, {"99999999999999999999", 0},
      {"!!int 8080", 8080},
  };
  for (const auto& [text, expected] : ports) {
    const auto result = group_nodes_by_country(std::string("proxies:\n  - {name: a, port: ") + text + "}\n");
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_EQ(result->nodes_by_country[0].second[0].port, expected) << text;
  }
  // Quotes or a !!str tag make any scalar a name. Plain scalars that resolve to a boolean, null or
  // number do not, even when the number exceeds 64 bits, while 12ab resolves to text and stays.
  const std::pair<const char*, const char*> names[] = {
      {"'123'", "123"}, {"\"true\"", "true"}, {"true", "Unknown"}, {"null", "Unknown"}, {"1.5", "Unknown"},
      {".inf", "Unknown"}, {"1e3", "Unknown"}, {"12ab", "12ab"}, {"!!str 99", "99"}, {"[a]", "Unknown"},
      {"0x1F", "Unknown"}, {"{a: 1}", "Unknown"}, {"99999999999999999999", "Unknown"}, {"-.5e-3", "Unknown"},
  };
  for (const auto& [text, expected] : names) {
    const auto result = group_nodes_by_country(std::string("proxies:\n  - {name: ") + text + "}\n");
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_EQ(result->nodes_by_country[0].second[0].name, expected) << text;
  }
}

TEST(GroupNodesByCountry, TagsAroundRootAndListAreLookedThrough) {
  const auto result = group_nodes_by_country("!config\nproxies: !nodes\n  - {name: 日本 01, type: ss}\n");
  ASSERT_TRUE(result.has_value()) << result.error().message_text();
  EXPECT_EQ(result->total_count, 1u);
  EXPECT_EQ(result->countries.at(0).code, "JP");
}

// The core gets each name once (runtime.yaml drops the repeats), and the list shows what the core
// holds: the first proxy of the name, counted once.
TEST(GroupNodesByCountry, RepeatedNamesListTheFirstProxyOnly) {
  const auto result = group_nodes_by_country(
      "proxies:\n"
      "  - {name: HK01, type: ss, server: 127.0.0.1, port: 1}\n"
      "  - {name: US_1234, type: trojan, server: 127.0.0.1, port: 2}\n"
      "  - {name: HK01, type: vmess, server: 127.0.0.1, port: 3}\n");
  // The third entry must vanish from every figure: counting it would give a total of 3 and add
  // vmess as a third protocol.
  ASSERT_TRUE(result.has_value()) << result.error().message_text();
  EXPECT_EQ(result->total_count, 2u);
  ASSERT_EQ(result->countries.size(), 2u);
  ASSERT_EQ(result->nodes_by_country[0].second.size(), 1u);
  ASSERT_EQ(result->nodes_by_country[1].second.size(), 1u);
  // Both countries have one node, so the test looks HK up by code and does not depend on how ties
  // are ordered.
  const CountryNode& hk = result->nodes_by_country[0].first == "HK" ? result->nodes_by_country[0].second[0]
                                                                     : result->nodes_by_country[1].second[0];
  EXPECT_EQ(hk.name, "HK01");
  EXPECT_EQ(hk.protocol, "ss");
  EXPECT_EQ(hk.port, 1);
  ASSERT_EQ(result->protocol_stats.size(), 2u);
  EXPECT_EQ(result->protocol_stats[0].count, 1u);
  EXPECT_EQ(result->protocol_stats[1].count, 1u);
}

// A present but empty list succeeds with empty results, unlike a missing or non-list `proxies`,
// which is an error.
TEST(GroupNodesByCountry, EmptyListIsNoError) {
  const auto result = group_nodes_by_country("proxies: []\n");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->countries.empty());
  EXPECT_TRUE(result->nodes_by_country.empty());
  EXPECT_EQ(result->total_count, 0u);
  EXPECT_TRUE(result->protocol_stats.empty());
}

TEST(GroupNodesByCountry, Failures) {
  // These all parse as YAML but hold no `proxies` sequence at the root, including empty and
  // comment-only text.
  const std::pair<const char*, const char*> cases[] = {
      {"port: 7890\n", "订阅中没有节点"},
      {"proxies: 3\n", "订阅中没有节点"},
      {"proxies: {a: 1}\n", "订阅中没有节点"},
      {"- name: a\n", "订阅中没有节点"},
      {"", "订阅中没有节点"},
      {"# only a comment\n", "订阅中没有节点"},
  };
  for (const auto& [text, message] : cases) {
    const auto result = group_nodes_by_country(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().code(), "E3003");
    EXPECT_EQ(result.error().message_text(), message) << text;
  }
  // Unparsable text shares the error code but not the message: an unclosed list, a duplicate key
  // and a nested mapping on one line.
  for (const char* broken : {"proxies: [\n", "proxies:\n  - {name: a, name: b}\n", "a: b: c\n"}) {
    const auto result = group_nodes_by_country(broken);
    ASSERT_FALSE(result.has_value()) << broken;
    EXPECT_EQ(result.error().code(), "E3003");
    EXPECT_TRUE(result.error().message_text().starts_with("解析订阅失败: ")) << result.error().message_text();
    // Something must follow the prefix, so the parser's own detail reaches the user.
    EXPECT_GT(result.error().message_text().size(), std::string("解析订阅失败: ").size());
  }
}

// The command, through the dispatcher, with the subscription reader swapped out.
class NodesByCountryCommand : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT, and puts the default reader back for the next test.
  void TearDown() override { set_subscription_source(nullptr); }

  // Returns the success flag and the JSON text, which is the result record or the error record.
  // Each call builds a new dispatcher and state, so nothing carries over through them.
  std::pair<bool, std::string> call() {
    Dispatcher dispatcher(std::make_shared<AppState>());
    const auto answer = dispatcher.invoke_and_wait("get_nodes_grouped_by_country", Json::object());
    EXPECT_TRUE(answer.has_value());
    return {answer->ok, answer->text};
  }
  static std::string rejection_message(const std::string& text) {
    const auto record = nlohmann::json::parse(text);
    EXPECT_EQ(record["code"], "E3003");
    EXPECT_EQ(record["category"], "runtime");
    return record["message"];
  }
};

TEST_F(NodesByCountryCommand, AnswersTheResultRecord) {
  set_subscription_source([]() -> SubscriptionText {
    return std::optional<std::string>("proxies:\n  - {name: 美国 01, type: ss, server: a.example.com, port: 1}\n"
                                      "  - {name: US 02, type: vmess, server: b.example.com, port: 2}\n"
                                      "  - {name: 东京, type: ss, server: c.example.com, port: 3}\n");
  });
  const auto [ok, text] = call();
  ASSERT_TRUE(ok) << text;
  // Comparing raw text also pins the key order, which parsing into nlohmann::json would lose by
  // sorting keys. US precedes JP with 2 nodes against 1.
  EXPECT_EQ(text,
            R"({"countries":[{"code":"US","name":"美国","flag":"🇺🇸"},{"code":"JP","name":"日本","flag":"🇯🇵"}],)"
            R"("nodesByCountry":{"US":[{"name":"美国 01","protocol":"ss","server":"a.example.com","port":1,"countryCode":"US"},)"
            R"({"name":"US 02","protocol":"vmess","server":"b.example.com","port":2,"countryCode":"US"}],)"
            R"("JP":[{"name":"东京","protocol":"ss","server":"c.example.com","port":3,"countryCode":"JP"}]},)"
            R"("totalCount":3,"protocolStats":[{"protocol":"ss","count":2},{"protocol":"vmess","count":1}]})");
}

TEST_F(NodesByCountryCommand, NoSavedSubscription) {
  // An empty optional means there is no saved file, which is distinct from a failed read.
  set_subscription_source([]() -> SubscriptionText { return std::optional<std::string>(); });
  const auto [ok, text] = call();
  ASSERT_FALSE(ok);
  EXPECT_EQ(rejection_message(text), "订阅文件不存在");
}

TEST_F(NodesByCountryCommand, ReaderFailureIsPassedOn) {
  set_subscription_source([]() -> SubscriptionText { return fail(AppError::message("读取订阅失败: disk on fire")); });
  const auto [ok, text] = call();
  ASSERT_FALSE(ok);
  EXPECT_EQ(rejection_message(text), "读取订阅失败: disk on fire");
}

TEST_F(NodesByCountryCommand, DefaultReaderReadsSubYamlOfTheDataFolder) {
  test::TempDataHome home;
  set_global_app_handle(std::make_shared<AppHandle>());

  // No source is set here, so the default reader runs; the file does not exist yet.
  auto [ok, text] = call();
  EXPECT_FALSE(ok);
  EXPECT_EQ(rejection_message(text), "订阅文件不存在");
  std::filesystem::create_directories(home.data_home() / "com.tesk.Pelio");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // second call. That call must see the new file, so the earlier miss may not be cached.
  std::ofstream(home.data_home() / "com.tesk.Pelio" / "sub.yaml") << "proxies:\n  - {name: 新加坡 1, type: ss}\n";
  std::tie(ok, text) = call();
  EXPECT_TRUE(ok) << text;
  EXPECT_EQ(nlohmann::json::parse(text)["countries"][0]["code"], "SG");

  // TearDown resets only the source, so the handle is cleared here. The checks above are EXPECTs,
  // which let a failing test still reach this line.
  set_global_app_handle(nullptr);
}

}  // namespace
}  // namespace pelio
