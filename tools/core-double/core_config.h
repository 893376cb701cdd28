#pragma once
// The parts of a core configuration file that the stand-in acts on. Everything else in the
// file (dns, sniffer, ...) is accepted and ignored; of the providers only where a downloaded one
// is kept.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelio::core_double {

struct NodeConfig {
  std::string name;
  std::string type;  // as the core names it in its answers ("Shadowsocks", "Direct", ...)
  std::string server;
  std::uint16_t port = 0;
  bool udp = false;
};

struct GroupConfig {
  std::string name;
  std::string type;  // "Selector", "URLTest", "Fallback", "LoadBalance", "Relay"
  std::vector<std::string> members;
  bool hidden = false;
  std::string icon;
};

struct RuleConfig {
  std::string type;     // as written, upper case: "DOMAIN-SUFFIX"
  std::string payload;  // empty for MATCH
  std::string target;   // proxy or group name
};

struct ControllerAddress {
  std::string host;  // where the stand-in listens: always a loopback address
  std::uint16_t port = 0;
  std::string written;  // as the file wrote it
};

struct CoreConfig {
  std::optional<ControllerAddress> controller;
  std::string secret;  // empty: no secret
  std::uint16_t port = 0;
  std::uint16_t socks_port = 0;
  std::uint16_t redir_port = 0;
  std::uint16_t tproxy_port = 0;
  std::uint16_t mixed_port = 0;
  bool allow_lan = false;
  std::string bind_address = "*";
  std::string mode = "rule";
  std::string log_level = "info";
  bool ipv6 = false;
  nlohmann::ordered_json tun = nlohmann::ordered_json::object();
  std::vector<NodeConfig> proxies;
  std::vector<GroupConfig> groups;
  std::vector<RuleConfig> rules;
  // The `path` of each proxy or rule provider of type http, as written (relative to the core's
  // folder unless absolute): where the core keeps what it downloaded for it.
  std::vector<std::string> downloaded_providers;
};

// Reads and checks a configuration; the error says what is wrong.
std::expected<CoreConfig, std::string> load_core_config_file(const std::string& path);
std::expected<CoreConfig, std::string> load_core_config_text(const std::string& text);

// The built-in outbounds every configuration has.
bool is_builtin_proxy(const std::string& name);
const std::vector<std::string>& builtin_proxies();  // shown ones, in order

// Mode names the core accepts, lower case; nullopt when `mode` is none of them.
std::optional<std::string> normalize_mode(const std::string& mode);
// The rule kind as the controller names it ("DOMAIN-SUFFIX" -> "DomainSuffix").
std::string rule_display_type(const std::string& type);

}  // namespace pelio::core_double
