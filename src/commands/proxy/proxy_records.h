#pragma once
// The proxy records the web UI receives (ProxyNode, ProxyGroup) and the rule that tells a
// group from a plain node; shared by the listing, selection and delay commands.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/api_types.h"

namespace pelio {

// "selector", "fallback", "urltest", "loadbalance" or "relay" in any letter case.
bool is_group_type(std::string_view type);

// {"name","type","server","port","latency","alive","history","udp","xudp","tfo","hidden","icon"}
nlohmann::ordered_json to_proxy_node(const ProxyInfo& info);

// {"name","type","now","all","hidden","icon"}; `name` is the key of the controller's map.
nlohmann::ordered_json to_proxy_group(std::string_view name, const ProxyInfo& info);

}  // namespace pelio
