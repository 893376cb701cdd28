// The subscription's nodes grouped by country, for the node list.

#include <nlohmann/json.hpp>

#include "country/nodes_by_country.h"
#include "country/subscription_source.h"
#include "lib/command.h"

namespace pelio {
namespace {

Json to_json(const NodesByCountryResult& result) {
  Json countries = Json::array();
  for (const CountryItem& item : result.countries) {
    countries.push_back(Json{{"code", item.code}, {"name", item.name}, {"flag", item.flag}});
  }
  Json by_country = Json::object();
  for (const auto& [code, nodes] : result.nodes_by_country) {
    Json list = Json::array();
    for (const CountryNode& node : nodes) {
      list.push_back(Json{{"name", node.name},
                          {"protocol", node.protocol},
                          {"server", node.server},
                          {"port", node.port},
                          {"countryCode", node.country_code}});
    }
    by_country[std::string(code)] = std::move(list);
  }
  Json stats = Json::array();
  for (const ProtocolStat& stat : result.protocol_stats) {
    stats.push_back(Json{{"protocol", stat.protocol}, {"count", stat.count}});
  }
  Json answer = Json::object();
  answer["countries"] = std::move(countries);
  answer["nodesByCountry"] = std::move(by_country);
  answer["totalCount"] = result.total_count;
  answer["protocolStats"] = std::move(stats);
  return answer;
}

CommandResult get_nodes_grouped_by_country(const CommandCall&) {
  auto text = load_subscription();
  if (!text) return reject(AppError::message(text.error().message_text()));
  if (!*text) return reject(AppError::message("订阅文件不存在"));
  auto grouped = group_nodes_by_country(**text);
  if (!grouped) return reject(grouped.error());
  return to_json(*grouped);
}

constexpr CommandEntry entries[] = {
    {"get_nodes_grouped_by_country", get_nodes_grouped_by_country},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(config_country){pelio::entries};
