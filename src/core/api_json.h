#pragma once
// Strict reading of the controller's answers and writing of the request bodies. The reading
// rules are the same for every record: exact keys, unknown keys skipped, a repeated key an
// error, wrong types an error, null only where a field is optional, nothing but whitespace
// after the value. An error is the reader's message.

#include <expected>
#include <string>
#include <string_view>

#include "core/api_types.h"

namespace pelio {

std::expected<VersionResponse, std::string> read_version_response(std::string_view body);
std::expected<ConfigResponse, std::string> read_config_response(std::string_view body);
std::expected<ProxiesResponse, std::string> read_proxies_response(std::string_view body);
// The same with every record's delay history read as empty (not built): for callers that need
// the names, types and members only. At 20,000 nodes the histories are most of the answer.
std::expected<ProxiesResponse, std::string> read_proxies_response_without_history(std::string_view body);
// GET /proxies/{name}: one record on its own.
std::expected<ProxyInfo, std::string> read_proxy_info_response(std::string_view body);
std::expected<DelayResponse, std::string> read_delay_response(std::string_view body);
std::expected<RulesResponse, std::string> read_rules_response(std::string_view body);
// Bytes that are not valid UTF-8 are replaced by U+FFFD before reading.
std::expected<ConnectionsResponse, std::string> read_connections_response(std::string_view body);

// Compact JSON of the present fields, in the controller's order; {} when none is set.
std::string configs_patch_body(const ConfigsPatch& patch);
// {"path": path, "payload": ""}
std::string reload_configs_body(std::string_view path);

}  // namespace pelio
