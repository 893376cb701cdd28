#include "country/nodes_by_country.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "country/country_index.h"
#include "utils/log.h"
#include "utils/yaml_scalar.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::config::country";
constexpr std::string_view str_tag = "tag:yaml.org,2002:str";
constexpr std::string_view int_tag = "tag:yaml.org,2002:int";

// The text of a scalar that YAML reads as a string: quoted or block scalars, `!!str`, and plain
// scalars that are not null, a flag or a number. Anything else (numbers, other tags, lists) is not.
std::optional<std::string_view> string_value(const yaml::Node* node) {
  if (node == nullptr || !node->is_scalar()) return std::nullopt;
  if (!node->tag().empty()) {
    return node->tag() == str_tag ? std::optional<std::string_view>(node->text()) : std::nullopt;
  }
  if (!node->is_plain()) return node->text();
  const std::string_view s = node->text();
  if (s.empty() || yaml::is_null_text(s) || yaml::flag_text(s) || yaml::integer_text(s) || yaml::is_float_text(s)) {
    return std::nullopt;
  }
  return s;
}

// A port: a non-negative integer that fits 16 bits. Anything else, a larger number included,
// shows as 0 rather than as its low bits, which would name some unrelated port.
std::uint16_t port_value(const yaml::Node* node) {
  if (node == nullptr || !node->is_scalar()) return 0;
  if (!node->tag().empty() ? node->tag() != int_tag : !node->is_plain()) return 0;
  const auto parsed = yaml::integer_text(node->text());
  if (!parsed || parsed->overflow || (parsed->negative && parsed->magnitude != 0) || parsed->magnitude > 65535) return 0;
  return static_cast<std::uint16_t>(parsed->magnitude);
}

AppError runtime_error(std::string details) { return AppError::message(std::move(details)); }

}  // namespace

Result<NodesByCountryResult> group_nodes_by_country(std::string_view subscription_yaml) {
  const auto parsed = yaml::parse(subscription_yaml);
  if (!parsed) return fail(runtime_error("解析订阅失败: " + parsed.error().text()));
  return group_nodes_by_country(*parsed);
}

Result<NodesByCountryResult> group_nodes_by_country(const std::optional<yaml::Node>& root) {
  const yaml::Node* proxies = root && root->is_mapping() ? root->find("proxies") : nullptr;
  if (proxies == nullptr || !proxies->is_sequence()) return fail(runtime_error("订阅中没有节点"));

  const auto& items = proxies->items();
  log_info(log_target, "Found " + std::to_string(items.size()) + " proxies in subscription");

  const CountryIndex& index = CountryIndex::instance();
  NodesByCountryResult result;
  // Groups in order of first appearance; sorted by size at the end.
  std::vector<std::pair<const CountryEntry*, std::vector<CountryNode>>> groups;
  std::unordered_map<const CountryEntry*, std::size_t> group_of;
  std::unordered_map<std::string, std::size_t> stat_of;

  for (const yaml::Node& item : items) {
    const bool mapping = item.is_mapping();
    CountryNode node;
    node.name = std::string(mapping ? string_value(item.find("name")).value_or("Unknown") : "Unknown");
    node.protocol = std::string(mapping ? string_value(item.find("type")).value_or("unknown") : "unknown");
    node.server = std::string(mapping ? string_value(item.find("server")).value_or("") : "");
    node.port = mapping ? port_value(item.find("port")) : 0;
    const CountryEntry& country = index.match(node.name);
    node.country_code = country.code;

    auto [group, added] = group_of.try_emplace(&country, groups.size());
    if (added) groups.emplace_back(&country, std::vector<CountryNode>{});
    auto [stat, new_protocol] = stat_of.try_emplace(node.protocol, result.protocol_stats.size());
    if (new_protocol) result.protocol_stats.push_back(ProtocolStat{node.protocol, 0});
    ++result.protocol_stats[stat->second].count;
    groups[group->second].second.push_back(std::move(node));
    ++result.total_count;
  }

  log_info(log_target, "Grouped into " + std::to_string(groups.size()) + " countries, total " +
                           std::to_string(result.total_count) + " nodes");

  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  std::stable_sort(result.protocol_stats.begin(), result.protocol_stats.end(),
                   [](const ProtocolStat& a, const ProtocolStat& b) { return a.count > b.count; });
  result.countries.reserve(groups.size());
  result.nodes_by_country.reserve(groups.size());
  for (auto& [country, nodes] : groups) {
    result.countries.push_back(CountryItem{country->code, country->name, country->flag});
    result.nodes_by_country.emplace_back(country->code, std::move(nodes));
  }
  return result;
}

}  // namespace pelio
