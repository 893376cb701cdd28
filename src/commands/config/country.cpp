// The subscription's nodes grouped by country, for the node list.

#include <utility>

#include <nlohmann/json.hpp>

#include "country/nodes_by_country.h"
#include "country/subscription_source.h"
#include "lib/command.h"

namespace pelio {
namespace {

// Builds a JSON object from keys known to differ, without the lookup that adding through the
// object's own interface makes for every key.
template <typename... Fields>
Json record(Fields... fields) {
  Json value = Json::object();
  auto& object = value.get_ref<Json::object_t&>();
  object.reserve(sizeof...(Fields));
  (object.emplace_back(fields.first, std::move(fields.second)), ...);
  return value;
}

template <typename Value>
std::pair<const char*, Json> field(const char* key, Value&& value) {
  return {key, Json(std::forward<Value>(value))};
}

// The answer can hold a hundred thousand nodes: their texts move into it rather than being copied.
Json to_json(NodesByCountryResult&& result) {
  Json countries = Json::array();
  countries.get_ref<Json::array_t&>().reserve(result.countries.size());
  for (const CountryItem& item : result.countries) {
    countries.push_back(record(field("code", item.code), field("name", item.name), field("flag", item.flag)));
  }
  Json by_country = Json::object();
  for (auto& [code, nodes] : result.nodes_by_country) {
    Json list = Json::array();
    auto& items = list.get_ref<Json::array_t&>();
    items.reserve(nodes.size());
    for (CountryNode& node : nodes) {
      items.push_back(record(field("name", std::move(node.name)), field("protocol", std::move(node.protocol)),
                             field("server", std::move(node.server)), field("port", node.port),
                             field("countryCode", node.country_code)));
    }
    by_country[std::string(code)] = std::move(list);
  }
  Json stats = Json::array();
  for (ProtocolStat& stat : result.protocol_stats) {
    stats.push_back(record(field("protocol", std::move(stat.protocol)), field("count", stat.count)));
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
  return to_json(std::move(*grouped));
}

constexpr CommandEntry entries[] = {
    {"get_nodes_grouped_by_country", get_nodes_grouped_by_country},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(config_country){pelio::entries};
