#pragma once
// The default configuration of the proxy core (config.yaml), written when there is no
// subscription yet: the record that models the document, the generator that fills it from the
// settings, the writer, and the YAML rendering shared with the runtime configuration.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/mihomo/dns_config.h"
#include "config/settings/user_settings.h"
#include "utils/app_error.h"
#include "utils/clock.h"
#include "utils/yaml.h"

namespace pelio {

struct TunConfig {
  bool enable = false;
  std::string stack;
  std::optional<std::string> device;
  bool auto_route = false;
  bool strict_route = false;
  bool auto_detect_interface = false;
  std::vector<std::string> dns_hijack;
  std::optional<std::uint32_t> mtu;
};

struct ProxyGroupConfig {
  std::string name;
  std::string type;
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::string> url;
  std::optional<std::uint32_t> interval;
  std::optional<std::uint32_t> tolerance;
  std::optional<std::vector<std::string>> use;
  std::optional<std::string> icon;
};

struct RuleProviderConfig {
  std::string type;
  std::string behavior;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::uint32_t> interval;
};

struct HealthCheckConfig {
  bool enable = false;
  std::string url;
  std::uint32_t interval = 0;
};

struct ProxyProviderConfig {
  std::string type;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::uint32_t> interval;
  std::optional<HealthCheckConfig> health_check;
};

// The document, fields in writing order; an absent optional field writes no key.
struct MihomoConfig {
  std::uint16_t mixed_port = 0;
  bool allow_lan = false;
  bool ipv6 = false;
  bool unified_delay = false;
  std::string mode;
  std::string log_level;
  std::string external_controller;  // "127.0.0.1:" + port
  std::optional<std::string> secret;
  std::optional<TunConfig> tun;
  std::optional<DnsConfig> dns;
  std::optional<std::vector<yaml::Node>> proxies;  // passed through as they are
  std::optional<std::vector<ProxyGroupConfig>> proxy_groups;
  std::optional<std::vector<std::string>> rules;
  std::optional<std::map<std::string, RuleProviderConfig>> rule_providers;
  std::optional<std::map<std::string, ProxyProviderConfig>> proxy_providers;
};

// The default configuration for these settings: free local ports near the preferred ones, the
// TUN section when TUN is on, the default DNS section or the override file's, one MATCH,DIRECT rule.
// Never fails; the override file's problems are dropped silently.
MihomoConfig generate_default_config(const UserSettings& settings);

// The document as a YAML mapping.
yaml::Node mihomo_config_to_yaml(const MihomoConfig& config);

// Writes the configuration behind its two header lines (the time of writing as local time from
// `clock`), creating the folder first. The file always carries a controller secret: the record's,
// else the one already in the file at `path` (so a core started from it keeps its access), else
// a fresh random one. Atomic, owner-only. E3003 "Failed to create config directory: ",
// "Failed to serialize config: " or "Failed to write config file: " with the reason.
Result<void> save_mihomo_config(const MihomoConfig& config, const std::filesystem::path& path,
                                const Clock& clock = system_clock_source());

// The YAML text of a value, as the configuration files are written; a text that is not valid
// UTF-8 is an error.
TextResult<std::string> to_yaml_string(const yaml::Node& value);

}  // namespace pelio
