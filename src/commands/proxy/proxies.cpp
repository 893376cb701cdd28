// Proxy groups and nodes of the running core, and the choice of a group's node. Nothing is
// kept between calls: every call asks the controller through a copy of the manager's client.

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "commands/command_support.h"
#include "commands/proxy/proxy_records.h"
#include "core/api.h"
#include "core/api_json.h"
#include "core/manager.h"
#include "lib/command.h"
#include "utils/http_reason.h"
#include "utils/log.h"
#include "utils/percent.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::commands::proxy";

Result<Json> proxy_node(const CoreApi& api, const std::string& name) {
  const auto reply = api.request(HttpMethod::Get, "/proxies/" + percent_encode(name)).send();
  if (!reply) return fail(AppError::http_request(reply.error().text));
  if (reply->status == 404) return fail(AppError::network_text(name));
  if (reply->body_error) return fail(AppError::http_request(*reply->body_error));
  auto info = read_proxy_info_response(reply->body);
  if (!info) return fail(AppError::http_request(info.error()));
  return to_proxy_node(*info);
}

// The groups in the order the GLOBAL group lists them; groups it does not list follow in the
// map's order. `record` makes each group's entry.
template <typename Record = Json (*)(std::string_view, const ProxyInfo&)>
Json ordered_groups(const ProxiesResponse& proxies, Record record = &to_proxy_group) {
  std::unordered_map<std::string_view, std::size_t> position;
  if (const auto global = proxies.proxies.find("GLOBAL"); global != proxies.proxies.end() && global->second.all) {
    const auto& order = *global->second.all;
    for (std::size_t i = 0; i < order.size(); ++i) position[order[i]] = i;  // a repeated name keeps its last place
  }
  std::vector<std::pair<std::size_t, Json>> groups;
  for (const auto& [name, info] : proxies.proxies) {
    if (!is_group_type(info.type)) continue;
    const auto found = position.find(name);
    const std::size_t place = found == position.end() ? std::numeric_limits<std::size_t>::max() : found->second;
    groups.emplace_back(place, record(name, info));
  }
  if (groups.size() >= 2 && !position.empty()) {
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  Json list = Json::array();
  for (auto& group : groups) list.push_back(std::move(group.second));
  return list;
}

CommandResult get_proxies(const CommandCall&) {
  auto proxies = core_manager().get_api().fetch_proxies();
  if (!proxies) return reject(wrap_runtime_error(proxies.error()));
  Json map = Json::object();
  for (const auto& [name, info] : proxies->proxies) map[name] = to_proxy_node(info);
  return map;
}

CommandResult get_proxy(const CommandCall& call) {
  auto node = proxy_node(core_manager().get_api(), text_arg(call, "name"));
  if (!node) return reject(wrap_runtime_error(node.error()));
  return std::move(*node);
}

CommandResult get_proxy_groups(const CommandCall&) {
  auto proxies = core_manager().get_api().fetch_proxies();
  if (!proxies) return reject(wrap_runtime_error(proxies.error()));
  return ordered_groups(*proxies);
}

// Members that name no node of the subscription but the core's own outbounds.
bool is_built_in_member(std::string_view name) {
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || name == "PASS" || name == "COMPATIBLE";
}

// Every group as `get_proxy_groups` lists it, with only the members a route is planned on: the
// groups among them, the node asked for (`node`), the first member that is no group and the
// first that is neither a group nor built in (where a choice without a node falls back). The
// members keep their order. Connecting at 20,000 nodes read every group with all its members
// (megabytes, 100,000 names) to find the few groups of one route; this is a few kilobytes.
CommandResult get_proxy_group_outline(const CommandCall& call) {
  auto proxies = core_manager().get_api().fetch_proxies();
  if (!proxies) return reject(wrap_runtime_error(proxies.error()));
  const auto node = optional_arg<std::string>(call, "node");
  const auto is_group = [&](const std::string& name) {
    const auto found = proxies->proxies.find(name);
    return found != proxies->proxies.end() && is_group_type(found->second.type);
  };
  return ordered_groups(*proxies, [&](std::string_view name, const ProxyInfo& info) {
    ProxyInfo outline = info;
    std::vector<std::string> kept;
    bool plain_seen = false;
    bool own_seen = false;
    for (const auto& member : info.all.value_or(std::vector<std::string>{})) {
      const bool group = is_group(member);
      bool keep = group || (node && member == *node);
      if (!group && !plain_seen) keep = plain_seen = true;
      if (!group && !own_seen && !is_built_in_member(member)) keep = own_seen = true;
      if (keep) kept.push_back(member);
    }
    if (info.all) outline.all = std::move(kept);
    return to_proxy_group(name, outline);
  });
}

// One group as `get_proxy_groups` lists it, read alone: a switch needs the few groups on its
// route, not every group with all its members.
CommandResult get_proxy_group(const CommandCall& call) {
  const std::string name = text_arg(call, "name");
  const auto reply = core_manager().get_api().request(HttpMethod::Get, "/proxies/" + percent_encode(name)).send();
  if (!reply) return reject(wrap_runtime_error(AppError::http_request(reply.error().text)));
  if (reply->status == 404) return reject(AppError::message("Group not found: " + name));
  if (reply->body_error) return reject(wrap_runtime_error(AppError::http_request(*reply->body_error)));
  auto info = read_proxy_info_response(reply->body);
  if (!info) return reject(wrap_runtime_error(AppError::http_request(info.error())));
  if (!is_group_type(info->type)) return reject(AppError::message("Group not found: " + name));
  return to_proxy_group(name, *info);
}

CommandResult get_group_proxies(const CommandCall& call) {
  const std::string group = text_arg(call, "group");
  auto proxies = core_manager().get_api().fetch_proxies();
  if (!proxies) return reject(wrap_runtime_error(proxies.error()));
  const auto entry = proxies->proxies.find(group);
  if (entry == proxies->proxies.end()) return reject(AppError::message("Group not found: " + group));
  Json nodes = Json::array();
  for (const auto& member : entry->second.all.value_or(std::vector<std::string>{})) {
    if (const auto found = proxies->proxies.find(member); found != proxies->proxies.end()) {
      nodes.push_back(to_proxy_node(found->second));
    }
  }
  return nodes;
}

Result<void> select_in_group(const CoreApi& api, const std::string& group, const std::string& proxy) {
  Json body = Json::object();
  body["name"] = proxy;
  const auto reply = api.request(HttpMethod::Put, "/proxies/" + percent_encode(group))
                         .json_body(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                         .send();
  if (!reply) return fail(AppError::http_request(reply.error().text));
  if (reply->success()) return {};
  const std::string text = reply->body_error ? std::string{} : reply->body;
  return fail(AppError::message("选择代理失败: " + http_status_text(reply->status) + " - " + text));
}

CommandResult select_proxy(const CommandCall& call) {
  const std::string group = text_arg(call, "group");
  const std::string proxy = text_arg(call, "proxy");
  log_info(log_target, "Selecting proxy: " + proxy + " in group: " + group);
  if (auto selected = select_in_group(core_manager().get_api(), group, proxy); !selected) {
    return reject(wrap_runtime_error(selected.error()));
  }
  log_info(log_target, "Proxy selected: " + proxy + " in group: " + group);
  core_manager().remember_selection(group, proxy);  // given back to a core started after a crash
  return Json(nullptr);
}

constexpr ArgSpec name_args[] = {{"name", ArgType::String}};
constexpr ArgSpec group_args[] = {{"group", ArgType::String}};
constexpr ArgSpec outline_args[] = {{"node", ArgType::String, true}};
constexpr ArgSpec select_args[] = {{"group", ArgType::String}, {"proxy", ArgType::String}};

constexpr CommandEntry entries[] = {
    {"get_proxies", get_proxies},
    {"get_proxy", get_proxy, name_args},
    {"get_proxy_groups", get_proxy_groups},
    {"get_proxy_group", get_proxy_group, name_args},
    {"get_proxy_group_outline", get_proxy_group_outline, outline_args},
    {"get_group_proxies", get_group_proxies, group_args},
    {"select_proxy", select_proxy, select_args},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(proxy_groups){pelio::entries};
