// Provider files repeat proxy names. The core gets the first proxy of each name (the runtime
// configuration drops the rest), so the node list must hold exactly those: a second row of a name
// would select the first proxy while showing its own server, port and protocol. Every case goes
// through the grouping's text path, its tree path, the command the pages call and the runtime
// configuration, and all four must hold the same proxies.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/mihomo/runtime_config.h"
#include "config/mihomo_fixture.h"
#include "country/nodes_by_country.h"
#include "country/provider_fixture.h"
#include "kit/log_capture.h"
#include "lib/dispatcher.h"
#include "state/app_state.h"
#include "utils/yaml.h"

namespace pelio {
namespace {

using test::LogCapture;

// One proxy as a list shows it.
struct Row {
  std::string name;
  std::string protocol;
  std::string server;
  unsigned port = 0;
  std::string country;
  auto operator<=>(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << "{" << row.name << ", " << row.protocol << ", " << row.server << ", " << row.port << ", " << row.country
             << "}";
}

// The grouping's rows, country by country; each country's rows in file order.
std::vector<Row> rows_of(const NodesByCountryResult& result) {
  std::vector<Row> rows;
  for (const auto& [code, nodes] : result.nodes_by_country) {
    for (const CountryNode& node : nodes) {
      rows.push_back(Row{std::string(node.name), std::string(node.protocol), std::string(node.server), node.port,
                         std::string(node.country_code)});
    }
  }
  return rows;
}

// The command's answer as rows, in the same order.
std::vector<Row> rows_of(const nlohmann::json& answer) {
  std::vector<Row> rows;
  for (const auto& country : answer.at("countries")) {
    for (const auto& node : answer.at("nodesByCountry").at(country.at("code").get<std::string>())) {
      rows.push_back(Row{node.at("name"), node.at("protocol"), node.at("server"), node.at("port"), node.at("countryCode")});
    }
  }
  return rows;
}

class RepeatedNames : public test::MihomoTest {
 protected:
  // The rows of the text path, after checking that the tree path and the command give the same.
  std::vector<Row> grouped(const std::string& text) {
    const auto text_path = group_nodes_by_country(text);
    EXPECT_TRUE(text_path.has_value()) << text_path.error().message_text();
    if (!text_path) return {};
    const auto parsed = yaml::parse(text);
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return {};
    const auto tree_path = group_nodes_by_country(*parsed);
    EXPECT_TRUE(tree_path.has_value());
    if (!tree_path) return {};
    const auto rows = rows_of(*text_path);
    EXPECT_EQ(rows, rows_of(*tree_path));
    EXPECT_EQ(text_path->total_count, rows.size());
    EXPECT_EQ(tree_path->total_count, rows.size());
    std::size_t counted = 0;
    for (const ProtocolStat& stat : text_path->protocol_stats) counted += stat.count;
    EXPECT_EQ(counted, rows.size());

    write_file(sub_file(), text);
    Dispatcher dispatcher(std::make_shared<AppState>());
    const auto answer = dispatcher.invoke_and_wait("get_nodes_grouped_by_country", Json::object());
    EXPECT_TRUE(answer.has_value() && answer->ok);
    if (answer && answer->ok) {
      EXPECT_EQ(rows_of(nlohmann::json::parse(answer->text)), rows);
    }
    return rows;
  }

  // The servers of the proxies the core gets, in file order.
  std::vector<std::string> core_servers(const std::string& text) {
    set_core_alive(true);
    write_file(sub_file(), text);
    EXPECT_TRUE(generate_runtime_config().has_value());
    const auto parsed = yaml::parse(read_file(runtime_file()));
    EXPECT_TRUE(parsed.has_value() && parsed->has_value());
    std::vector<std::string> servers;
    if (!parsed || !*parsed) return servers;
    const yaml::Node* proxies = (**parsed).find("proxies");
    if (proxies == nullptr) return servers;
    for (const yaml::Node& proxy : proxies->items()) {
      const yaml::Node* server = proxy.is_mapping() ? proxy.find("server") : nullptr;
      servers.push_back(server != nullptr ? server->text() : "");
    }
    return servers;
  }

  static std::vector<std::string> sorted_servers(const std::vector<Row>& rows) {
    std::vector<std::string> servers;
    for (const Row& row : rows) servers.push_back(row.server);
    std::ranges::sort(servers);
    return servers;
  }
};

TEST_F(RepeatedNames, TheListHoldsTheProxiesTheCoreHolds) {
  LogCapture logs;
  const auto rows = grouped(test::real_shaped);
  // 16 entries in the file, 3 of them repeats.
  EXPECT_EQ(logs.count(LogLevel::Info, "Found 16 proxies in subscription"), 3u);  // text, tree, command
  ASSERT_EQ(rows.size(), 13u);

  const auto named = [&](std::string_view name) {
    std::vector<Row> found;
    for (const Row& row : rows) {
      if (row.name == name) found.push_back(row);
    }
    return found;
  };
  EXPECT_EQ(named("🇭🇰 香港 01 | IPLC"),
            (std::vector<Row>{{"🇭🇰 香港 01 | IPLC", "ss", "hk01.example.com", 30001, "HK"}}));
  EXPECT_EQ(named("🇯🇵 日本 东京 02"), (std::vector<Row>{{"🇯🇵 日本 东京 02", "vmess", "jp02.example.com", 443, "JP"}}));
  EXPECT_EQ(named("HK01"), (std::vector<Row>{{"HK01", "snell", "snell.example.com", 443, "HK"}}));
  for (const char* later : {"later.example.com", "jp-later.example.com", "again.example.com"}) {
    EXPECT_EQ(std::ranges::count(rows, std::string(later), &Row::server), 0) << later;
  }

  auto servers = core_servers(test::real_shaped);
  EXPECT_EQ(logs.count(LogLevel::Warn, "[generate_runtime_config] Dropped 3 proxies whose name an earlier proxy already has"),
            1u);
  std::ranges::sort(servers);
  EXPECT_EQ(servers, sorted_servers(rows));
}

// Hostile and odd names. Each case lists the servers of the entries the core gets, in file order;
// the list must show exactly those, under the names given.
TEST_F(RepeatedNames, HostileNames) {
  struct Case {
    std::string label;
    std::string text;
    std::vector<std::string> kept;   // servers, in file order
    std::vector<std::string> names;  // the names the list shows, sorted
  };
  const auto many_repeats = [] {
    std::string text = "proxies:\n";
    for (int i = 0; i < 10000; ++i) {
      text += "  - {name: 🇭🇰 香港 01, type: ss, server: s" + std::to_string(i) + ".example.com, port: 1}\n";
    }
    return text;
  };
  const std::vector<Case> cases = {
      {"ten thousand entries of one name", many_repeats(), {"s0.example.com"}, {"🇭🇰 香港 01"}},
      // Letter case, white space inside quotes (plain scalars lose their outer spaces, quoted ones
      // keep them), a composed and a decomposed é, full-width letters: all different to the core.
      {"names alike but not equal",
       "proxies:\n"
       "  - {name: HK 01, server: a, type: ss}\n"
       "  - {name: hk 01, server: b, type: ss}\n"
       "  - {name: 'HK  01', server: c, type: ss}\n"
       "  - {name: 'HK 01 ', server: d, type: ss}\n"
       "  - {name: \"HK\\t01\", server: e, type: ss}\n"
       "  - {name: \"Caf\\u00e9\", server: f, type: ss}\n"
       "  - {name: \"Cafe\\u0301\", server: g, type: ss}\n"
       "  - {name: ＨＫ 01, server: h, type: ss}\n"
       "  - {name:    HK 01   , server: i, type: ss}\n",
       {"a", "b", "c", "d", "e", "f", "g", "h"},
       {"Cafe\u0301", "Caf\u00e9", "HK\t01", "HK  01", "HK 01", "HK 01 ", "hk 01", "ＨＫ 01"}},
      {"empty names are one name",
       "proxies:\n  - {name: '', server: a, type: ss}\n  - {name: \"\", server: b, type: ss}\n"
       "  - {name: !!str , server: c, type: ss}\n",
       {"a"},
       {""}},
      // The core knows no name for these; nothing drops them, so the list keeps them too.
      {"null and missing names",
       "proxies:\n  - {name: , server: a, type: ss}\n  - {name: ~, server: b, type: ss}\n"
       "  - {name: null, server: c, type: ss}\n  - {server: d, type: ss}\n  - {server: e, type: ss}\n",
       {"a", "b", "c", "d", "e"},
       {"Unknown", "Unknown", "Unknown", "Unknown", "Unknown"}},
      // The core reads `name: 7` as the text "7": a quoted "7" after it is a repeat.
      {"a number and its text",
       "proxies:\n  - {name: 7, server: a, type: ss}\n  - {name: '7', server: b, type: ss}\n"
       "  - {name: \"8\", server: c, type: ss}\n  - {name: 8, server: d, type: ss}\n  - {name: !!str 8, server: e, type: ss}\n",
       {"a", "c"},
       {"8", "Unknown"}},
      // Entries the core would not know by the name the list shows: the repeat rule looks at the
      // entry's own `name`, not at one nested in its options, and a list as name is no name.
      {"names in other places",
       "proxies:\n  - {name: HK, server: a, type: ss}\n  - {ws-opts: {name: HK}, server: b, type: ss}\n"
       "  - {name: [HK], server: c, type: ss}\n  - [name, HK]\n  - {name: HK, server: e, type: ss}\n",
       {"a", "b", "c", ""},
       {"HK", "Unknown", "Unknown", "Unknown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto rows = grouped(c.text);
    std::vector<std::string> names;
    for (const Row& row : rows) names.push_back(row.name);
    std::ranges::sort(names);
    EXPECT_EQ(names, c.names);
    const auto servers = core_servers(c.text);
    EXPECT_EQ(servers, c.kept);
    auto expected = c.kept;
    std::ranges::sort(expected);
    EXPECT_EQ(sorted_servers(rows), expected);
  }
}

}  // namespace
}  // namespace pelio
