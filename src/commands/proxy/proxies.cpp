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
// map's order.
Json ordered_groups(const ProxiesResponse& proxies) {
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
    groups.emplace_back(place, to_proxy_group(name, info));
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
constexpr ArgSpec select_args[] = {{"group", ArgType::String}, {"proxy", ArgType::String}};

constexpr CommandEntry entries[] = {
    {"get_proxies", get_proxies},
    {"get_proxy", get_proxy, name_args},
    {"get_proxy_groups", get_proxy_groups},
    {"get_proxy_group", get_proxy_group, name_args},
    {"get_group_proxies", get_group_proxies, group_args},
    {"select_proxy", select_proxy, select_args},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(proxy_groups){pelio::entries};
