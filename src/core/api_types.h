#pragma once
// Records of the core's REST controller, as the client reads them. Optional fields are the
// ones the controller may leave out or send as null; everything else must be there.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelio {

// GET /version
struct VersionResponse {
  std::string version;
  std::optional<bool> meta;
  std::optional<bool> premium;
};

// GET /configs; every field may be missing.
struct ConfigResponse {
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> socks_port;
  std::optional<std::uint16_t> redir_port;
  std::optional<std::uint16_t> tproxy_port;
  std::optional<std::uint16_t> mixed_port;
  std::optional<bool> allow_lan;
  std::optional<std::string> bind_address;
  std::optional<std::string> mode;
  std::optional<std::string> log_level;
  std::optional<bool> ipv6;
};

// PATCH /configs; absent fields are left out of the body.
struct ConfigsPatch {
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> socks_port;
  std::optional<std::uint16_t> mixed_port;
  std::optional<bool> allow_lan;
  std::optional<std::string> mode;
  std::optional<std::string> log_level;
  std::optional<bool> ipv6;
};

// One delay sample of a proxy; `time` is kept as the core wrote it.
struct DelayHistory {
  std::string time;
  std::uint32_t delay = 0;
};

// One proxy or proxy group of GET /proxies.
struct ProxyInfo {
  std::string name;
  std::string type;
  std::optional<bool> udp;
  std::optional<bool> xudp;
  std::optional<bool> tfo;
  std::vector<DelayHistory> history;
  std::optional<std::vector<std::string>> all;  // a group's members
  std::optional<std::string> now;               // a group's current choice
  std::optional<bool> hidden;
  std::optional<std::string> icon;
};

// GET /proxies. The map keeps no order: follow a group's `all` (or GLOBAL's) where order matters.
struct ProxiesResponse {
  std::unordered_map<std::string, ProxyInfo> proxies;
};

// GET /proxies/{name}/delay
struct DelayResponse {
  std::uint32_t delay = 0;
};

struct Rule {
  std::string type;
  std::string payload;
  std::string proxy;
  std::optional<std::int32_t> size;
};

// GET /rules
struct RulesResponse {
  std::vector<Rule> rules;
};

struct ConnectionMetadata {
  std::string network;
  std::string type;
  std::string source_ip;
  std::string destination_ip;
  std::string source_port;  // decimal text, as the core sends it
  std::string destination_port;
  std::string host;
  std::string dns_mode;
  std::optional<std::string> process_path;
  std::optional<std::string> process;
  std::optional<std::string> special_proxy;
};

struct Connection {
  std::string id;
  ConnectionMetadata metadata;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::string start;  // as the core wrote it
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
};

// GET /connections. A missing or null list is not the same as an empty one.
struct ConnectionsResponse {
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
  std::optional<std::vector<Connection>> connections;
  std::optional<std::uint64_t> memory;
};

// Writes the member "history": [{"time","delay"}, ...] into `object` (the form the web UI gets).
void serialize_delay_history(nlohmann::ordered_json& object, const std::vector<DelayHistory>& history);

// {"type","payload","proxy","size"}; size is null when the core gave none.
nlohmann::ordered_json rule_to_json(const Rule& rule);

}  // namespace pelio
