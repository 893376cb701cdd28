#pragma once
// The `dns` section of the default core configuration as a typed record, its defaults, the TUN
// adjustment, and the DNS-override file dns_config.yaml in the data folder: created with a
// commented default text on first use, read back at every generation of config.yaml, and when it
// holds a `dns` section that section replaces the generated one whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/app_error.h"
#include "utils/yaml.h"

namespace pelio {

struct MihomoConfig;

// `fallback-filter`: which answers of the main resolvers are distrusted.
struct FallbackFilter {
  std::optional<bool> geoip;                      // geoip
  std::optional<std::string> geoip_code;          // geoip-code
  std::optional<std::vector<std::string>> ipcidr;  // ipcidr
  std::optional<std::vector<std::string>> domain;  // domain
  bool operator==(const FallbackFilter&) const = default;
};

// The `dns` section; fields in writing order, absent ones are not written.
struct DnsConfig {
  bool enable = false;                                         // enable (required when read)
  std::optional<std::string> listen;                           // listen
  std::optional<bool> ipv6;                                    // ipv6
  std::optional<std::string> enhanced_mode;                    // enhanced-mode
  std::optional<std::string> fake_ip_range;                    // fake-ip-range
  std::optional<std::vector<std::string>> default_nameserver;  // default-nameserver
  std::optional<std::vector<std::string>> nameserver;          // nameserver
  std::optional<std::vector<std::string>> fallback;            // fallback
  std::optional<std::vector<std::string>> fake_ip_filter;      // fake-ip-filter
  std::optional<FallbackFilter> fallback_filter;               // fallback-filter
  bool operator==(const DnsConfig&) const = default;
};

// The content of dns_config.yaml. `hosts` is read (its values must be texts) but never used.
struct DnsOverrideConfig {
  std::optional<DnsConfig> dns;
  std::optional<std::vector<std::pair<std::string, std::string>>> hosts;
  bool operator==(const DnsOverrideConfig&) const = default;
};

DnsConfig default_dns_config();

// The DNS listener address a generated configuration gets: as given when the local network may use
// the proxy (`allow_lan`), else on 127.0.0.1 with the same port, so the resolver answers this
// computer only. A loopback address or a text without a port stays as it is.
std::string dns_listen_address(std::string_view listen, bool allow_lan);

// Adapts the record's dns section for TUN capture (creating the default section when there is
// none): enabled, ipv6 as given, fake-ip unless redir-host was chosen, a fake-ip range, and the
// TUN filter patterns added to a present filter list without doubling any.
void apply_tun_dns_config(MihomoConfig& config, bool ipv6);

// The default text of dns_config.yaml.
std::string write_dns_override_config();

// Creates dns_config.yaml with the default text when nothing exists at its path; an existing
// file (or folder) is never touched. Returns the path.
Result<std::filesystem::path> ensure_dns_override_file();

// dns_config.yaml read back; none when there is no such file.
Result<std::optional<DnsOverrideConfig>> load_dns_override();

// Replaces the record's dns section with the override's, when the override has one.
void apply_dns_override(MihomoConfig& config, const DnsOverrideConfig& override_config);

// Reads the text of dns_config.yaml: unknown keys are skipped, null means absent, `enable` is
// required in a present `dns`, a value of another type or a second document rejects the whole text.
TextResult<DnsOverrideConfig> read_dns_override_yaml(std::string_view text);

// The section as a YAML mapping in its field order.
yaml::Node dns_config_to_yaml(const DnsConfig& dns);

}  // namespace pelio
