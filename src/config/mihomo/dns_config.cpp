/*
 * Builds, reads, adjusts and writes the core's dns section. The default record and the default
 * text of the override file draw on the same dns_table constants. The override file is read into
 * optionals, where missing and null keys stay empty, and a dns section found there replaces the
 * record's section whole. That replacement drops whatever the TUN adjustment had set before, so
 * the adjustment has to run after it. The YAML writer puts out only the fields that hold a value,
 * besides `enable`.
 */
#include "config/mihomo/dns_config.h"

#include <algorithm>

#include "config/mihomo/config_files.h"
#include "config/mihomo/dns_resolvers.h"
#include "config/mihomo/mihomo_config.h"
#include "config/mihomo/yaml_value.h"
#include "utils/file.h"
#include "utils/debug_text.h"
#include "utils/log.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "pelio_lib::config::dns";
constexpr std::string_view override_file_name = "dns_config.yaml";

// Declared ahead because the DnsConfig reader calls it for the nested filter, while its own body
// calls read_into in turn.
template <typename Record>
yaml::ReadResult read_optional(const yaml::Node& node, std::optional<Record>& out);

template <std::size_t N>
std::vector<std::string> texts(const std::array<std::string_view, N>& table) {
  return {table.begin(), table.end()};
}

// ---- Reading ----

yaml::ReadResult read_into(const yaml::Node& node, FallbackFilter& out) {
  const yaml::Field fields[] = {
      {"geoip", false, yaml::into(out.geoip)},
      {"geoip-code", false, yaml::into(out.geoip_code)},
      {"ipcidr", false, yaml::into(out.ipcidr)},
      {"domain", false, yaml::into(out.domain)},
  };
  return yaml::read_record(node, "struct FallbackFilter", fields);
}

yaml::ReadResult read_into(const yaml::Node& node, DnsConfig& out) {
  const yaml::Field fields[] = {
      {"enable", true, yaml::into(out.enable)},
      {"listen", false, yaml::into(out.listen)},
      {"ipv6", false, yaml::into(out.ipv6)},
      {"enhanced-mode", false, yaml::into(out.enhanced_mode)},
      {"fake-ip-range", false, yaml::into(out.fake_ip_range)},
      {"default-nameserver", false, yaml::into(out.default_nameserver)},
      {"nameserver", false, yaml::into(out.nameserver)},
      {"fallback", false, yaml::into(out.fallback)},
      {"fake-ip-filter", false, yaml::into(out.fake_ip_filter)},
      {"fallback-filter", false, [&out](const yaml::Node& value) { return read_optional(value, out.fallback_filter); }},
  };
  return yaml::read_record(node, "struct DnsConfig", fields);
}

// null is absent; anything else is read as the record.
template <typename Record>
yaml::ReadResult read_optional(const yaml::Node& node, std::optional<Record>& out) {
  if (yaml::is_null(node)) return {};
  // Filled on the side and moved over only on success, so a failed read leaves `out` as it was.
  // The type of Record picks the read_into overload.
  Record record;
  if (auto read = read_into(node, record); !read) return read;
  out = std::move(record);
  return {};
}

yaml::ReadResult read_hosts(const yaml::Node& node, std::optional<std::vector<std::pair<std::string, std::string>>>& out) {
  if (yaml::is_null(node)) return {};
  if (!node.is_mapping()) return std::unexpected(yaml::invalid_type(node, "a map"));
  std::vector<std::pair<std::string, std::string>> hosts;
  for (const auto& [key, value] : node.entries()) {
    std::string host;
    std::string address;
    if (auto read = yaml::read_into(key, host); !read) return read;
    // The host goes in front of the reason, so the message shows which line of `hosts` has the
    // wrong value.
    if (auto read = yaml::read_into(value, address); !read) return std::unexpected(host + ": " + read.error());
    hosts.emplace_back(std::move(host), std::move(address));
  }
  out = std::move(hosts);
  return {};
}

// ---- The default file ----

// Entries starting with a character that YAML reserves at the start of a plain value go in
// single quotes (in the default lists: the "*." patterns).
std::string override_entry(std::string_view entry) {
  // "*.lan" becomes '*.lan' in quotes, while "+.stun.*.*" stays plain because its first character
  // is not reserved. A quote inside quoted text is doubled, as YAML asks. Only the first character
  // is looked at, so entries must not hold ": " or " #" further on, where plain YAML text would
  // end.
  constexpr std::string_view reserved = "-?:,[]{}#&*!|>'\"%@`";
  if (entry.empty() || reserved.find(entry.front()) != std::string_view::npos) {
    std::string quoted = "'";
    for (char c : entry) {
      quoted += c;
      if (c == '\'') quoted += '\'';
    }
    return quoted + "'";
  }
  return std::string(entry);
}

// The key line brings its own indentation and `indent` goes before each dash, so the two have to
// be passed to suit the same nesting level.
template <std::size_t N>
void append_list(std::string& out, std::string_view key_line, std::string_view indent,
                 const std::array<std::string_view, N>& entries) {
  out.append(key_line).append("\n");
  for (std::string_view entry : entries) out.append(indent).append("- ").append(override_entry(entry)).append("\n");
}

Result<fs::path> override_file_path() {
  auto folder = get_app_data_dir();
  if (!folder) return fail(std::move(folder.error()));
  return *folder / std::string(override_file_name);
}

}  // namespace

std::string dns_listen_address(std::string_view listen, bool allow_lan) {
  if (allow_lan) return std::string(listen);
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::string(listen);
  const std::string_view host = listen.substr(0, colon);
  const std::string_view port = listen.substr(colon + 1);
  if (!yaml::parse_port_text(port)) return std::string(listen);
  if (host.starts_with("127.") || host == "[::1]" || host == "localhost") return std::string(listen);
  return "127.0.0.1:" + std::string(port);
}

DnsConfig default_dns_config() {
  DnsConfig dns;
  dns.enable = true;
  dns.listen = std::string(dns_table::listen);
  dns.ipv6 = true;
  dns.enhanced_mode = std::string(dns_table::enhanced_mode);
  dns.fake_ip_range = std::string(dns_table::fake_ip_range);
  dns.default_nameserver = texts(dns_table::default_nameserver);
  dns.nameserver = texts(dns_table::nameserver);
  dns.fallback = texts(dns_table::fallback);
  dns.fake_ip_filter = texts(dns_table::fake_ip_filter);
  dns.fallback_filter = FallbackFilter{
      .geoip = dns_table::fallback_filter_geoip,
      .geoip_code = std::string(dns_table::fallback_filter_geoip_code),
      .ipcidr = texts(dns_table::fallback_filter_ipcidr),
      .domain = texts(dns_table::fallback_filter_domain),
  };
  return dns;
}

// Can be run again on its own result without changing it: fixed values are set anew, and list
// entries are added only when missing. generate_default_config relies on this.
void apply_tun_dns_config(MihomoConfig& config, bool ipv6) {
  if (!config.dns) config.dns = default_dns_config();
  DnsConfig& dns = *config.dns;
  dns.enable = true;
  dns.ipv6 = ipv6;
  // An absent mode also differs from "redir-host", so it becomes fake-ip as well.
  if (dns.enhanced_mode != "redir-host") dns.enhanced_mode = std::string(dns_table::enhanced_mode);
  if (!dns.fake_ip_range) dns.fake_ip_range = std::string(dns_table::fake_ip_range);
  if (dns.fake_ip_filter) {
    for (std::string_view pattern : dns_table::tun_fake_ip_filter) {
      // Of the seven TUN patterns, three are already in the default list ("*.msftconnecttest.com",
      // "*.msftncsi.com" and "ntp.*.com"), so a default list of 18 entries grows to 22. The
      // comparison is by exact text; overlapping wildcards are not merged.
      if (std::ranges::find(*dns.fake_ip_filter, pattern) == dns.fake_ip_filter->end()) {
        dns.fake_ip_filter->emplace_back(pattern);
      }
    }
  }
  log_debug(log_target, std::string("Applied TUN DNS configuration (fake-ip mode, ipv6=") + (ipv6 ? "true" : "false") + ")");
}

// The text is joined by hand, so its indentation carries the structure: keys of `dns` stand at two
// spaces and their list items at four, keys of `fallback-filter` at four and their items at six.
// The sample `hosts` block is commented out and therefore reads back as no hosts. A new key has to
// be added here, in default_dns_config, in the DnsConfig reader and in dns_config_to_yaml.
std::string write_dns_override_config() {
  std::string out;
  out += "# Pelio DNS Override Configuration\n";
  out += "# 该文件用于覆写 Mihomo 的 DNS 配置\n";
  out += "# 当 ENABLE_DNS_OVERRIDE 启用时自动应用\n";
  out += "\n";
  out += "dns:\n";
  out += "  enable: true\n";
  out.append("  listen: ").append(override_entry(dns_table::listen)).append("\n");
  out += "  ipv6: true\n";
  out.append("  enhanced-mode: ").append(override_entry(dns_table::enhanced_mode)).append("\n");
  out.append("  fake-ip-range: ").append(override_entry(dns_table::fake_ip_range)).append("\n");
  append_list(out, "  fake-ip-filter:", "    ", dns_table::fake_ip_filter);
  append_list(out, "  default-nameserver:", "    ", dns_table::default_nameserver);
  append_list(out, "  nameserver:", "    ", dns_table::nameserver);
  append_list(out, "  fallback:", "    ", dns_table::fallback);
  out += "  fallback-filter:\n";
  out.append("    geoip: ").append(dns_table::fallback_filter_geoip ? "true" : "false").append("\n");
  out.append("    geoip-code: ").append(override_entry(dns_table::fallback_filter_geoip_code)).append("\n");
  append_list(out, "    ipcidr:", "      ", dns_table::fallback_filter_ipcidr);
  append_list(out, "    domain:", "      ", dns_table::fallback_filter_domain);
  out += "\n";
  out += "# hosts 覆盖 (可选)\n";
  out += "# hosts:\n";
  out += "#   'www.example.com': 127.0.0.1\n";
  return out;
}

// Does not look at the content: whatever is found in place, good or broken, gives back the path,
// and a mistake in the YAML shows only in load_dns_override.
Result<fs::path> ensure_dns_override_file() {
  auto path = override_file_path();
  if (!path) return path;
  // Written 0644 by earlier versions: the user's own file is closed to others as it is met. A
  // file that is not the user's counts as none and the default is written in its place.
  if (!find_own_file(*path, true).absent()) return path;
  if (auto created = create_private_folder(path->parent_path()); !created) {
    return fail(AppError::message("Failed to create DNS config directory: " + created.error()));
  }
  if (auto written = write_text_file(*path, write_dns_override_config(), private_file_mode); !written) {
    return fail(AppError::message("Failed to write default DNS config: " + written.error()));
  }
  log_info(log_target, "Created default DNS config at " + path_debug_text(*path));
  return path;
}

// Keeps "no file" (an empty optional) apart from "unreadable or malformed" (an error). A file that
// parses but has no `dns` still gives a record, and apply_dns_override then does nothing with it.
Result<std::optional<DnsOverrideConfig>> load_dns_override() {
  auto path = override_file_path();
  if (!path) return fail(std::move(path.error()));
  OwnFileRead read = read_utf8_config_file(*path, {.max_bytes = max_config_file_bytes, .narrow = true});
  if (read.absent()) return std::nullopt;
  if (read.found != OwnFileRead::Found::Content) return fail(AppError::message("Failed to read DNS config: " + read.text));
  auto config = read_dns_override_yaml(read.text);
  if (!config) return fail(AppError::message("Failed to parse DNS config: " + config.error()));
  return std::optional<DnsOverrideConfig>(std::move(*config));
}

void apply_dns_override(MihomoConfig& config, const DnsOverrideConfig& override_config) {
  if (!override_config.dns) return;
  // Nothing is merged: an override holding only `enable: true` leaves the configuration without
  // nameservers, filter or listen address. The override's `hosts` are not carried over.
  config.dns = *override_config.dns;
  log_info(log_target, "Applied DNS override configuration");
}

TextResult<DnsOverrideConfig> read_dns_override_yaml(std::string_view text) {
  // The result has two layers: parsing can fail, and a parse that succeeds can still hold no
  // document.
  auto parsed = yaml::parse(text, config_parse_options());
  if (!parsed) return std::unexpected(parsed.error().text());
  DnsOverrideConfig config;
  // A file of only comments holds no override.
  if (!*parsed || yaml::is_null(**parsed)) return config;
  const yaml::Field fields[] = {
      {"dns", false, [&config](const yaml::Node& value) { return read_optional(value, config.dns); }},
      {"hosts", false, [&config](const yaml::Node& value) { return read_hosts(value, config.hosts); }},
  };
  if (auto read = yaml::read_record(**parsed, "struct DnsOverrideConfig", fields); !read) {
    return std::unexpected(read.error());
  }
  return config;
}

yaml::Node dns_config_to_yaml(const DnsConfig& dns) {
  yaml::Node node = yaml::Node::mapping();
  node.set("enable", yaml::Node::boolean(dns.enable));
  if (dns.listen) node.set("listen", yaml::Node::string(*dns.listen));
  if (dns.ipv6) node.set("ipv6", yaml::Node::boolean(*dns.ipv6));
  if (dns.enhanced_mode) node.set("enhanced-mode", yaml::Node::string(*dns.enhanced_mode));
  if (dns.fake_ip_range) node.set("fake-ip-range", yaml::Node::string(*dns.fake_ip_range));
  if (dns.default_nameserver) node.set("default-nameserver", yaml::text_list(*dns.default_nameserver));
  if (dns.nameserver) node.set("nameserver", yaml::text_list(*dns.nameserver));
  if (dns.fallback) node.set("fallback", yaml::text_list(*dns.fallback));
  if (dns.fake_ip_filter) node.set("fake-ip-filter", yaml::text_list(*dns.fake_ip_filter));
  if (dns.fallback_filter) {
    const FallbackFilter& filter = *dns.fallback_filter;
    // `set` gives back the stored child, so the filter is filled in place. A filter that is
    // present but has no fields is written as an empty mapping.
    yaml::Node& out = node.set("fallback-filter", yaml::Node::mapping());
    if (filter.geoip) out.set("geoip", yaml::Node::boolean(*filter.geoip));
    if (filter.geoip_code) out.set("geoip-code", yaml::Node::string(*filter.geoip_code));
    if (filter.ipcidr) out.set("ipcidr", yaml::text_list(*filter.ipcidr));
    if (filter.domain) out.set("domain", yaml::text_list(*filter.domain));
  }
  return node;
}

}  // namespace pelio
