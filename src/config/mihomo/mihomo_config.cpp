/*
 * Generates the default core configuration from the user's settings, turns the record into YAML
 * and saves it. Generation settles the ports first, then builds the dns section in layers:
 * defaults, TUN adjustment, override file, TUN adjustment again, listen address. Saving works on a
 * copy, gives it a secret and writes the text with private file mode. The caller's record does not
 * receive a secret chosen while saving, so code that needs it reads it back from the saved file.
 */
#include "config/mihomo/mihomo_config.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "config/mihomo/config_files.h"
#include "config/mihomo/controller_access.h"
#include "config/mihomo/ports.h"
#include "config/mihomo/yaml_value.h"
#include "utils/debug_text.h"
#include "utils/log.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "pelio_lib::config::mihomo";

yaml::Node tun_to_yaml(const TunConfig& tun) {
  yaml::Node node = yaml::Node::mapping();
  node.set("enable", yaml::Node::boolean(tun.enable));
  node.set("stack", yaml::Node::string(tun.stack));
  if (tun.device) node.set("device", yaml::Node::string(*tun.device));
  node.set("auto-route", yaml::Node::boolean(tun.auto_route));
  node.set("strict-route", yaml::Node::boolean(tun.strict_route));
  node.set("auto-detect-interface", yaml::Node::boolean(tun.auto_detect_interface));
  node.set("dns-hijack", yaml::text_list(tun.dns_hijack));
  if (tun.mtu) node.set("mtu", yaml::Node::unsigned_integer(*tun.mtu));
  return node;
}

// Absent optionals leave no key at all, while a list that is present but empty is still written as
// an empty list.
yaml::Node group_to_yaml(const ProxyGroupConfig& group) {
  yaml::Node node = yaml::Node::mapping();
  node.set("name", yaml::Node::string(group.name));
  node.set("type", yaml::Node::string(group.type));
  if (group.proxies) node.set("proxies", yaml::text_list(*group.proxies));
  if (group.url) node.set("url", yaml::Node::string(*group.url));
  if (group.interval) node.set("interval", yaml::Node::unsigned_integer(*group.interval));
  if (group.tolerance) node.set("tolerance", yaml::Node::unsigned_integer(*group.tolerance));
  if (group.use) node.set("use", yaml::text_list(*group.use));
  if (group.icon) node.set("icon", yaml::Node::string(*group.icon));
  return node;
}

yaml::Node rule_provider_to_yaml(const RuleProviderConfig& provider) {
  yaml::Node node = yaml::Node::mapping();
  node.set("type", yaml::Node::string(provider.type));
  node.set("behavior", yaml::Node::string(provider.behavior));
  if (provider.url) node.set("url", yaml::Node::string(*provider.url));
  if (provider.path) node.set("path", yaml::Node::string(*provider.path));
  if (provider.interval) node.set("interval", yaml::Node::unsigned_integer(*provider.interval));
  return node;
}

yaml::Node proxy_provider_to_yaml(const ProxyProviderConfig& provider) {
  yaml::Node node = yaml::Node::mapping();
  node.set("type", yaml::Node::string(provider.type));
  if (provider.url) node.set("url", yaml::Node::string(*provider.url));
  if (provider.path) node.set("path", yaml::Node::string(*provider.path));
  if (provider.interval) node.set("interval", yaml::Node::unsigned_integer(*provider.interval));
  if (provider.health_check) {
    // The reference points at the node stored under "health-check", so the three keys land inside
    // the provider's mapping.
    yaml::Node& check = node.set("health-check", yaml::Node::mapping());
    check.set("enable", yaml::Node::boolean(provider.health_check->enable));
    check.set("url", yaml::Node::string(provider.health_check->url));
    check.set("interval", yaml::Node::unsigned_integer(provider.health_check->interval));
  }
  return node;
}

// Preferred port if free (and not taken), else the next free one from the preferred port itself,
// else the preferred port anyway.
std::uint16_t choose_port(std::uint16_t preferred, std::span<const std::uint16_t> taken) {
  // The list is checked apart from availability because a port picked a moment ago is not in use
  // yet and would still look free. Nothing here reserves the chosen port, so another program can
  // take it before the core starts.
  const bool is_taken = std::ranges::find(taken, preferred) != taken.end();
  if (!is_taken && is_port_available(preferred)) return preferred;
  log_warn(log_target, "Port " + std::to_string(preferred) + " is occupied, searching for alternative...");
  return find_available_port(preferred, taken).value_or(preferred);
}

TunConfig tun_section(const TunSettings& tun) {
  // Device name and strict routing are fixed here and do not come from the settings. Designated
  // initializers must keep the order in which TunConfig declares its members.
  return TunConfig{
      .enable = true,
      // The default configuration never asks for the "system" stack.
      .stack = tun.stack == "system" ? "gvisor" : tun.stack,
      .device = "Mihomo",
      .auto_route = tun.auto_route,
      .strict_route = true,
      .auto_detect_interface = tun.auto_detect_interface,
      .dns_hijack = tun.dns_hijack,
      .mtu = tun.mtu,
  };
}

// "%Y-%m-%d %H:%M:%S" in the local time zone.
std::string local_time_text(std::chrono::system_clock::time_point t) {
  static std::mutex mutex;  // std::localtime shares one result buffer
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  // Held until strftime is done, since `tm` points into the shared buffer that another call would
  // overwrite.
  std::lock_guard lock(mutex);
  const std::tm* tm = std::localtime(&seconds);
  if (tm == nullptr) return "";
  // A text such as "2024-01-02 03:04:05" takes 19 characters and a terminator, well within 32.
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", tm);
  return std::string(text, length);
}

}  // namespace

MihomoConfig generate_default_config(const UserSettings& settings) {
  const ProxySettings& proxy = settings.proxy;
  std::vector<std::uint16_t> taken;
  const std::uint16_t mixed_port = choose_port(proxy.mixed_port, taken);
  // The mixed port has first claim. With both settings at 7890 and that port free, mixed gets
  // 7890, and the controller's search then starts at 7890 with 7890 excluded.
  taken.push_back(mixed_port);
  const std::uint16_t controller_port = choose_port(proxy.controller_port, taken);
  if (mixed_port != proxy.mixed_port) {
    log_info(log_target, "Mixed port changed: " + std::to_string(proxy.mixed_port) + " -> " + std::to_string(mixed_port));
  }
  if (controller_port != proxy.controller_port) {
    log_info(log_target, "Controller port changed: " + std::to_string(proxy.controller_port) + " -> " +
                             std::to_string(controller_port));
  }

  MihomoConfig config;
  config.mixed_port = mixed_port;
  config.allow_lan = proxy.allow_lan;
  config.ipv6 = proxy.ipv6;
  config.unified_delay = true;
  config.mode = proxy.mode;
  config.log_level = settings.general.log_level;
  // The controller stays on loopback whatever `allow_lan` says. The "host:port" form matters, as
  // get_controller_port reads the port back from this text.
  config.external_controller = "127.0.0.1:" + std::to_string(controller_port);
  if (settings.tun.enable) config.tun = tun_section(settings.tun);
  config.dns = default_dns_config();
  // The only rule is the catch-all, so in rule mode all traffic goes out directly until other
  // rules are put in.
  config.rules = std::vector<std::string>{"MATCH,DIRECT"};

  if (settings.tun.enable) apply_tun_dns_config(config, proxy.ipv6);
  (void)ensure_dns_override_file();
  // The file is ensured first, so on first use the default text just written is what gets loaded
  // and applied. The override is optional: if creating, reading or parsing it fails, generation
  // goes on with the section built so far.
  if (auto loaded = load_dns_override(); loaded && *loaded) apply_dns_override(config, **loaded);
  // Needed again because the override replaces the section whole and may bring `enable: false`,
  // another ipv6 value or a filter list without the TUN patterns. When no override was applied,
  // this second run changes nothing.
  if (settings.tun.enable) apply_tun_dns_config(config, proxy.ipv6);
  // Whatever dns_config.yaml says, the resolver is open to the local network only with LAN sharing.
  if (config.dns && config.dns->listen) config.dns->listen = dns_listen_address(*config.dns->listen, proxy.allow_lan);
  return config;
}

// Keys are set in the order they should appear in the file. Optional sections that are absent
// leave no key, which differs from an empty `proxies` list, written as an empty sequence.
yaml::Node mihomo_config_to_yaml(const MihomoConfig& config) {
  yaml::Node root = yaml::Node::mapping();
  root.set("mixed-port", yaml::Node::unsigned_integer(config.mixed_port));
  root.set("allow-lan", yaml::Node::boolean(config.allow_lan));
  root.set("ipv6", yaml::Node::boolean(config.ipv6));
  root.set("unified-delay", yaml::Node::boolean(config.unified_delay));
  root.set("mode", yaml::Node::string(config.mode));
  root.set("log-level", yaml::Node::string(config.log_level));
  root.set("external-controller", yaml::Node::string(config.external_controller));
  if (config.secret) root.set("secret", yaml::Node::string(*config.secret));
  if (config.tun) root.set("tun", tun_to_yaml(*config.tun));
  if (config.dns) root.set("dns", dns_config_to_yaml(*config.dns));
  if (config.proxies) {
    // `set` returns the node stored in root, and each such reference is used up before the next
    // key is added to root. The proxies are YAML nodes already and are copied as they are, without
    // being interpreted.
    yaml::Node& proxies = root.set("proxies", yaml::Node::sequence());
    for (const yaml::Node& proxy : *config.proxies) proxies.push_back(proxy);
  }
  if (config.proxy_groups) {
    yaml::Node& groups = root.set("proxy-groups", yaml::Node::sequence());
    for (const ProxyGroupConfig& group : *config.proxy_groups) groups.push_back(group_to_yaml(group));
  }
  if (config.rules) root.set("rules", yaml::text_list(*config.rules));
  if (config.rule_providers) {
    yaml::Node& providers = root.set("rule-providers", yaml::Node::mapping());
    for (const auto& [name, provider] : *config.rule_providers) providers.set(name, rule_provider_to_yaml(provider));
  }
  if (config.proxy_providers) {
    yaml::Node& providers = root.set("proxy-providers", yaml::Node::mapping());
    for (const auto& [name, provider] : *config.proxy_providers) providers.set(name, proxy_provider_to_yaml(provider));
  }
  return root;
}

Result<void> save_mihomo_config(const MihomoConfig& config, const fs::path& path, const Clock& clock) {
  if (path.has_parent_path()) {
    if (auto created = create_private_folder(path.parent_path()); !created) {
      return fail(AppError::message("Failed to create config directory: " + created.error()));
    }
  }
  // A copy, because the caller's record is const and the secret has to be part of what is written.
  MihomoConfig written = config;
  if (!written.secret) {
    // The old file must be read before it is replaced below. Keeping its secret across saves means
    // that programs already holding it still match the new configuration. A missing or unreadable
    // file, or one without a secret, leads to a new one.
    if (auto kept = get_controller_secret(path)) {
      written.secret = std::move(kept);
    } else {
      auto fresh = new_controller_secret();
      // Without random digits the save fails and the old file stays, rather than a configuration
      // being written with no secret.
      if (!fresh) return fail(AppError::message("Failed to serialize config: " + fresh.error()));
      written.secret = std::move(*fresh);
    }
  }
  auto yaml_text = to_yaml_string(mihomo_config_to_yaml(written));
  if (!yaml_text) return fail(AppError::message("Failed to serialize config: " + yaml_text.error()));
  // Both header lines are YAML comments, so parsers skip them. The time makes the text differ from
  // one save to the next even when the settings are the same, so comparing file texts does not
  // show whether the configuration changed.
  const std::string text =
      "# Pelio Mihomo Configuration\n# Generated at: " + local_time_text(clock.now()) + "\n\n" + *yaml_text;
  if (auto saved = write_text_file(path, text, private_file_mode); !saved) {
    return fail(AppError::message("Failed to write config file: " + saved.error()));
  }
  log_info(log_target, "Mihomo config saved to " + path_debug_text(path));
  return {};
}

TextResult<std::string> to_yaml_string(const yaml::Node& value) { return yaml::emit(value); }

}  // namespace pelio
