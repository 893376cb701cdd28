/*
 * Turns the controller's proxy records into the JSON objects the pages receive, and decides by
 * type name whether a record is a group. Nothing is stored between calls, and neither builder
 * checks the type itself, so a caller that needs groups only must ask is_group_type first.
 * ordered_json keeps insertion order, so the order of the assignments is the order of the keys in
 * the reply.
 */
#include "commands/proxy/proxy_records.h"

#include <array>

#include <nlohmann/json.hpp>

#include "utils/unicode_case.h"

namespace pelio {

using Json = nlohmann::ordered_json;

bool is_group_type(std::string_view type) {
  static constexpr std::array<std::string_view, 5> groups{"selector", "fallback", "urltest", "loadbalance", "relay"};
  // The table is compared with lowered text, so "URLTest" matches as "urltest"; an entry added
  // with a capital letter would never match.
  const std::string lowered = to_lower_unicode(type);
  for (const auto group : groups) {
    if (lowered == group) return true;
  }
  return false;
}

namespace {
template <typename T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}
}  // namespace

Json to_proxy_node(const ProxyInfo& info) {
  Json node = Json::object();
  node["name"] = info.name;
  node["type"] = info.type;
  node["server"] = nullptr;  // the controller's record carries no server or port
  node["port"] = nullptr;
  // back() on an empty history is undefined, so this test has to come first. Otherwise the last
  // entry decides: a delay of 120 gives latency 120 and alive true, a delay of 0 gives latency 0
  // and alive false.
  if (info.history.empty()) {
    node["latency"] = nullptr;
    node["alive"] = false;
  } else {
    node["latency"] = info.history.back().delay;
    node["alive"] = info.history.back().delay > 0;
  }
  serialize_delay_history(node, info.history);
  node["udp"] = info.udp.value_or(false);
  node["xudp"] = info.xudp.value_or(false);
  node["tfo"] = info.tfo.value_or(false);
  node["hidden"] = info.hidden.value_or(false);
  node["icon"] = optional_value(info.icon);
  return node;
}

Json to_proxy_group(std::string_view name, const ProxyInfo& info) {
  Json group = Json::object();
  group["name"] = std::string(name);
  group["type"] = info.type;
  // An absent `now` becomes "" and an absent `all` an empty array, so neither key is ever null.
  group["now"] = info.now.value_or(std::string{});
  group["all"] = info.all.value_or(std::vector<std::string>{});
  group["hidden"] = optional_value(info.hidden);  // unlike a node's, stays null when absent
  group["icon"] = optional_value(info.icon);
  return group;
}

}  // namespace pelio
