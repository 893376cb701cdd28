// The core's live connections as the web UI sees them, their filters and closing them. A thin
// layer over the controller: nothing is cached, every call takes a fresh snapshot.

#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "commands/command_support.h"
#include "core/api.h"
#include "core/manager.h"
#include "lib/command.h"
#include "utils/log.h"
#include "utils/unicode_case.h"

namespace pelio {
namespace {

// Answers the page's connection commands by turning the controller's listing into JSON, and passes
// close requests back to it. Reads go through snapshot(), which fetches the listing and wraps its
// error; connection_infos() then applies an optional filter and converts what passes. Errors
// travel up as Result values and become a rejection in the command handler. Since two calls may
// see different connections, closing by host works from the ids of one listing. The entries table
// binds command names to handlers and arguments.
constexpr std::string_view log_target = "pelio_lib::commands::connection";

// The keys are a contract with the readers of the answer; close_connections_by_host also reads
// "id" back from these objects, so renaming that key breaks it too.
Json connection_info(const Connection& c) {
  const ConnectionMetadata& m = c.metadata;
  Json info = Json::object();
  info["id"] = c.id;
  info["host"] = m.host;
  info["destinationIp"] = m.destination_ip;
  info["destinationPort"] = m.destination_port;
  info["sourceIp"] = m.source_ip;
  info["sourcePort"] = m.source_port;
  info["network"] = m.network;
  info["connType"] = m.type;
  info["rule"] = c.rule;
  info["rulePayload"] = c.rule_payload;
  info["chains"] = c.chains;
  info["upload"] = c.upload;
  info["download"] = c.download;
  info["uploadSpeed"] = 0;  // per-connection speeds are not measured; the traffic emitter has the totals
  info["downloadSpeed"] = 0;
  info["start"] = c.start;
  info["processPath"] = m.process_path ? Json(*m.process_path) : Json(nullptr);
  info["dnsMode"] = m.dns_mode;
  return info;
}

// An unreported memory figure becomes null, which keeps it distinct from a real 0.
Json memory_value(const ConnectionsResponse& snapshot) {
  return snapshot.memory ? Json(*snapshot.memory) : Json(nullptr);
}

// A snapshot without a list counts as 0, in step with connection_infos, which gives an empty array
// for it.
std::size_t connection_count(const ConnectionsResponse& snapshot) {
  return snapshot.connections ? snapshot.connections->size() : 0;
}

// The error is wrapped here once, so callers pass it on as it is. Taking the client as a parameter
// lets close_all_connections list and close through the same one.
Result<ConnectionsResponse> snapshot(const CoreApi& api) {
  auto listed = api.fetch_connections();
  if (!listed) return fail(wrap_runtime_error(listed.error()));
  return listed;
}

// The snapshot's connections that pass `keep` (all without it), in the controller's order.
Json connection_infos(const ConnectionsResponse& listed, const std::function<bool(const Connection&)>& keep = {}) {
  // Made an array up front: without a match the answer is [] and not null.
  Json list = Json::array();
  if (listed.connections) {
    for (const Connection& c : *listed.connections) {
      // An empty std::function throws when called, so it is tested first.
      if (!keep || keep(c)) list.push_back(connection_info(c));
    }
  }
  return list;
}

Result<Json> load_connection_infos(const std::function<bool(const Connection&)>& keep) {
  auto listed = snapshot(core_manager().get_api());
  if (!listed) return fail(std::move(listed.error()));
  return connection_infos(*listed, keep);
}

Result<Json> filter_connections_by_host(const std::string& host) {
  const std::string needle = to_lower_unicode(host);
  return load_connection_infos(
      [&](const Connection& c) { return to_lower_unicode(c.metadata.host).find(needle) != std::string::npos; });
}

CommandResult answer(Result<Json> result) {
  if (!result) return reject(result.error());
  return std::move(*result);
}

CommandResult get_connections(const CommandCall&) {
  auto listed = snapshot(core_manager().get_api());
  if (!listed) return reject(listed.error());
  Json connections = connection_infos(*listed);
  // Counted before the move below, which leaves the array without its elements.
  const std::size_t count = connections.size();
  Json out = Json::object();
  out["connections"] = std::move(connections);
  out["uploadTotal"] = listed->upload_total;
  out["downloadTotal"] = listed->download_total;
  out["memory"] = memory_value(*listed);
  out["count"] = count;
  return out;
}

// Needs only the number of connections, so no per-connection JSON is built.
CommandResult get_connection_stats(const CommandCall&) {
  auto listed = snapshot(core_manager().get_api());
  if (!listed) return reject(listed.error());
  Json out = Json::object();
  out["activeCount"] = connection_count(*listed);
  out["uploadTotal"] = listed->upload_total;
  out["downloadTotal"] = listed->download_total;
  out["memory"] = memory_value(*listed);
  return out;
}

// Matches when any entry of the chain contains the text, case-sensitively: "HK" finds "HK-01" but
// not "hk-01".
CommandResult get_connections_by_proxy(const CommandCall& call) {
  const std::string proxy = text_arg(call, "proxy");
  return answer(load_connection_infos([&](const Connection& c) {
    for (const auto& hop : c.chains) {
      if (hop.find(proxy) != std::string::npos) return true;
    }
    return false;
  }));
}

CommandResult get_connections_by_host(const CommandCall& call) {
  return answer(filter_connections_by_host(text_arg(call, "host")));
}

// Case-sensitive too; a match in either the rule or its payload is enough.
CommandResult get_connections_by_rule(const CommandCall& call) {
  const std::string rule = text_arg(call, "rule");
  return answer(load_connection_infos([&](const Connection& c) {
    return c.rule.find(rule) != std::string::npos || c.rule_payload.find(rule) != std::string::npos;
  }));
}

// Unlike closing by host, a refused close is reported to the caller here.
CommandResult close_connection(const CommandCall& call) {
  const std::string id = text_arg(call, "id");
  log_info(log_target, "Closing connection: " + id);
  if (auto closed = core_manager().get_api().delete_connection(id); !closed) {
    return reject(wrap_runtime_error(closed.error()));
  }
  log_info(log_target, "Connection closed: " + id);
  return Json(nullptr);
}

CommandResult close_all_connections(const CommandCall&) {
  log_info(log_target, "Closing all connections...");
  const CoreApi api = core_manager().get_api();
  auto listed = snapshot(api);
  if (!listed) return reject(listed.error());
  // The number comes from the listing taken before the close, so connections that open or end in
  // between are not reflected. If that listing fails, nothing is closed.
  const auto count = static_cast<std::uint32_t>(connection_count(*listed));
  if (auto closed = api.delete_all_connections(); !closed) return reject(wrap_runtime_error(closed.error()));
  log_info(log_target, "All connections closed: " + std::to_string(count) + " connections");
  return Json(count);
}

CommandResult close_connections_by_host(const CommandCall& call) {
  const std::string host = text_arg(call, "host");
  log_info(log_target, "Closing connections for host: " + host);
  auto matched = filter_connections_by_host(host);
  if (!matched) return reject(matched.error());
  // Counts matches, not successful closes: with three matches, one of them already ended, the
  // answer is still 3.
  const auto count = static_cast<std::uint32_t>(matched->size());
  const CoreApi api = core_manager().get_api();
  for (const auto& info : *matched) {
    // A connection that ended since the snapshot refuses its close; that is not an error here.
    (void)api.delete_connection(info.at("id").get<std::string>());
  }
  log_info(log_target, "Closed " + std::to_string(count) + " connections for host: " + host);
  return Json(count);
}

// These names must equal the ones the handlers give to text_arg.
constexpr ArgSpec proxy_args[] = {{"proxy", ArgType::String}};
constexpr ArgSpec host_args[] = {{"host", ArgType::String}};
constexpr ArgSpec rule_args[] = {{"rule", ArgType::String}};
constexpr ArgSpec id_args[] = {{"id", ArgType::String}};

constexpr CommandEntry entries[] = {
    {"get_connections", get_connections},
    {"get_connection_stats", get_connection_stats},
    {"get_connections_by_proxy", get_connections_by_proxy, proxy_args},
    {"get_connections_by_host", get_connections_by_host, host_args},
    {"get_connections_by_rule", get_connections_by_rule, rule_args},
    {"close_connection", close_connection, id_args},
    {"close_all_connections", close_all_connections},
    {"close_connections_by_host", close_connections_by_host, host_args},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(connections){pelio::entries};
