#include "country/nodes_by_country.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>

#include "country/country_index.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::config::country";
constexpr std::string_view str_tag = "tag:yaml.org,2002:str";
constexpr std::string_view int_tag = "tag:yaml.org,2002:int";

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool is_bool_word(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// An integer of the YAML core schema: decimal with an optional sign, or 0x / 0o / 0b with digits.
// Gives nullopt for anything else; a value beyond 64 bits gives nullopt too (no node port is that).
struct ParsedInt {
  bool negative = false;
  std::uint64_t magnitude = 0;
};
std::optional<ParsedInt> parse_int(std::string_view s) {
  ParsedInt out;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out.magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

bool is_float_word(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF" || s == "-.inf" ||
      s == "-.Inf" || s == "-.INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

// The text of a scalar that YAML reads as a string: quoted or block scalars, `!!str`, and plain
// scalars that are not null, a flag or a number. Anything else (numbers, other tags, lists) is not.
std::optional<std::string_view> string_value(const yaml::Node* node) {
  if (node == nullptr || !node->is_scalar()) return std::nullopt;
  if (!node->tag().empty()) {
    return node->tag() == str_tag ? std::optional<std::string_view>(node->text()) : std::nullopt;
  }
  if (!node->is_plain()) return node->text();
  const std::string_view s = node->text();
  if (is_null_word(s) || is_bool_word(s) || parse_int(s) || is_float_word(s)) return std::nullopt;
  return s;
}

// A port: a non-negative integer that fits 16 bits. Anything else, a larger number included,
// shows as 0 rather than as its low bits, which would name some unrelated port.
std::uint16_t port_value(const yaml::Node* node) {
  if (node == nullptr || !node->is_scalar()) return 0;
  if (!node->tag().empty() ? node->tag() != int_tag : !node->is_plain()) return 0;
  const auto parsed = parse_int(node->text());
  if (!parsed || (parsed->negative && parsed->magnitude != 0) || parsed->magnitude > 65535) return 0;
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
