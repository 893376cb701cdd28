#include "config/mihomo/runtime_config.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "config/mihomo/config_files.h"
#include "config/mihomo/controller_access.h"
#include "config/mihomo/core_liveness.h"
#include "config/mihomo/custom_rules.h"
#include "config/mihomo/dns_config.h"
#include "config/mihomo/dns_resolvers.h"
#include "config/mihomo/mihomo_config.h"
#include "config/mihomo/ports.h"
#include "config/mihomo/proxy_names.h"
#include "config/mihomo/readied_config.h"
#include "config/mihomo/yaml_value.h"
#include "auth/encrypted_storage.h"
#include "auth/session_generation.h"
#include "config/settings/settings_manager.h"
#include "utils/file.h"
#include "utils/log.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using yaml::Node;

constexpr std::string_view log_target = "pelio_lib::config::runtime";

Node tun_section(const TunSettings& tun) {
  Node node = Node::mapping();
  node.set("enable", Node::boolean(true));
  node.set("stack", Node::string(tun.stack));
  node.set("auto-route", Node::boolean(tun.auto_route));
  node.set("strict-route", Node::boolean(tun.strict_route));
  node.set("auto-detect-interface", Node::boolean(tun.auto_detect_interface));
  node.set("dns-hijack", yaml::text_list(tun.dns_hijack));
  node.set("mtu", Node::unsigned_integer(tun.mtu));
  return node;
}

// mixin.dns would override the DNS section set below when the core merges the mixin in.
void remove_mixin_dns(Node& root) {
  Node* mixin = root.find("mixin");
  // A tagged mixin is not a plain mapping to the core's merge; it is left alone.
  if (mixin == nullptr || !mixin->is_mapping() || yaml::has_own_tag(*mixin)) return;
  if (mixin->swap_remove("dns")) log_info(log_target, "Removed mixin.dns from runtime config");
  if (mixin->entries().empty()) root.swap_remove("mixin");
}

bool is_catch_all(const Node& rule) { return yaml::is_string(rule) && rule.text().starts_with("MATCH,"); }

void apply_custom_rules(Node& rules, const CustomRules& custom) {
  std::vector<Node>& items = rules.items();
  if (!custom.delete_.empty() && !items.empty()) {
    std::erase_if(items, [&](const Node& rule) {
      if (!yaml::is_string(rule)) return false;
      return std::ranges::any_of(custom.delete_,
                                 [&](const std::string& pattern) { return rule.text().find(pattern) != std::string::npos; });
    });
  }
  std::vector<Node> prepended;
  prepended.reserve(custom.prepend.size());
  for (const std::string& rule : custom.prepend) prepended.push_back(Node::string(rule));
  items.insert(items.begin(), std::make_move_iterator(prepended.begin()), std::make_move_iterator(prepended.end()));

  const auto catch_all = std::ranges::find_if(items, is_catch_all);
  std::vector<Node> appended;
  appended.reserve(custom.append.size());
  for (const std::string& rule : custom.append) appended.push_back(Node::string(rule));
  items.insert(catch_all, std::make_move_iterator(appended.begin()), std::make_move_iterator(appended.end()));
}

// A port busy, or (for the controller) equal to the mixed port: the next free one above it that is
// not taken, else the busy one anyway.
std::uint16_t next_free_port(std::uint16_t current, std::span<const std::uint16_t> taken) {
  if (current == 65535) return current;
  return find_available_port(static_cast<std::uint16_t>(current + 1), taken).value_or(current);
}

// The subscription's own listeners. One on the client's mixed or controller port, on a port
// another listener of the file already has, or (when `probe`) on a port some program holds,
// would keep the core from starting; it is removed and the others stay.
void drop_clashing_listeners(Node& root, std::uint16_t mixed, std::uint16_t controller, bool probe) {
  std::vector<std::uint16_t> kept;
  for (const std::string_view key : {"port", "socks-port", "redir-port", "tproxy-port"}) {
    const Node* value = root.find(key);
    if (value == nullptr) continue;
    const auto number = yaml::as_unsigned(*value);
    // 0 turns the listener off; what is no port at all is the core's to judge.
    if (!number || *number == 0 || *number > 65535) continue;
    const auto port = static_cast<std::uint16_t>(*number);
    std::string_view clash;
    if (port == mixed) {
      clash = "same as the mixed port";
    } else if (port == controller) {
      clash = "same as the controller port";
    } else if (std::ranges::find(kept, port) != kept.end()) {
      clash = "same as another listener of the subscription";
    } else if (probe && !is_port_available(port)) {
      clash = "in use";
    }
    if (clash.empty()) {
      kept.push_back(port);
      continue;
    }
    root.swap_remove(key);
    log_warn(log_target, "[generate_runtime_config] Removed " + std::string(key) + ": " + std::to_string(port) +
                             " of the subscription (" + std::string(clash) + ")");
  }
}

// The core refuses a file in which two proxies share a name. The first of each name stays; groups
// name proxies by name, so they go on pointing at it.
void drop_repeated_proxy_names(Node& root) {
  Node* proxies = root.find("proxies");
  if (proxies == nullptr || !proxies->is_sequence()) return;
  std::vector<Node>& items = proxies->items();
  FirstProxyOfName first;
  std::vector<bool> repeated(items.size(), false);
  for (std::size_t i = 0; i < items.size(); ++i) repeated[i] = !first.keep(core_proxy_name(items[i]));
  if (first.dropped() == 0) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (repeated[i]) continue;
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.resize(kept);
  log_warn(log_target, "[generate_runtime_config] Dropped " + std::to_string(first.dropped()) +
                           " proxies whose name an earlier proxy already has");
}

// A top-level key of a configuration text this client wrote, found without parsing the whole
// document (a subscription may be large): its own line, parsed alone.
std::optional<Node> written_top_level(std::string_view config_text, std::string_view key) {
  std::size_t at = 0;
  while (at < config_text.size()) {
    const std::size_t end = std::min(config_text.find('\n', at), config_text.size());
    const std::string_view line = config_text.substr(at, end - at);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      auto parsed = yaml::parse(line, config_parse_options());
      if (!parsed || !*parsed || !(*parsed)->is_mapping()) return std::nullopt;
      const Node* value = (*parsed)->find(key);
      if (value == nullptr) return std::nullopt;
      return *value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The mixed and controller ports of the runtime.yaml being replaced: those a running core was
// started with and listens on.
struct WrittenPorts {
  std::optional<std::uint16_t> mixed;
  std::optional<std::uint16_t> controller;
};

WrittenPorts written_ports(const std::optional<std::string>& previous) {
  WrittenPorts ports;
  if (!previous) return ports;
  if (auto mixed = written_top_level(*previous, "mixed-port")) {
    if (auto port = yaml::as_unsigned(*mixed); port && *port >= 1 && *port <= 65535) {
      ports.mixed = static_cast<std::uint16_t>(*port);
    }
  }
  if (auto controller = written_top_level(*previous, "external-controller"); controller && yaml::is_string(*controller)) {
    ports.controller = yaml::port_of_address(controller->text());
  }
  return ports;
}

void set_ports(Node& root, const ProxySettings& proxy, bool core_running, const WrittenPorts& running) {
  std::uint16_t mixed = proxy.mixed_port;
  if (const Node* value = root.find("mixed-port")) {
    if (auto port = yaml::as_unsigned(*value); port && *port <= 65535) mixed = static_cast<std::uint16_t>(*port);
  }
  std::uint16_t controller = proxy.controller_port;
  if (const Node* value = root.find("external-controller"); value && yaml::is_string(*value)) {
    controller = yaml::port_of_address(value->text()).value_or(proxy.controller_port);
  }
  const auto address = [](std::uint16_t port) { return Node::string("127.0.0.1:" + std::to_string(port)); };

  if (core_running) {
    // The core holds its ports itself: probing would find them busy. They are the ports of the
    // file it was started with, not those the new subscription or the settings name (which may
    // have moved at that start, or differ between two subscriptions): a file naming other ports
    // would send the system proxy, the status stream and every command where nothing listens.
    if (running.mixed) mixed = *running.mixed;
    if (running.controller) controller = *running.controller;
    root.set("mixed-port", Node::unsigned_integer(mixed));
    root.set("external-controller", address(controller));
    log_debug(log_target, "[generate_runtime_config] Core running, keeping ports: mixed=" + std::to_string(mixed) +
                              ", controller=" + std::to_string(controller));
    drop_clashing_listeners(root, mixed, controller, false);
    return;
  }

  std::uint16_t new_mixed = mixed;
  if (!is_port_available(mixed)) {
    log_warn(log_target, "[generate_runtime_config] mixed-port " + std::to_string(mixed) + " is occupied, searching alternative...");
    new_mixed = next_free_port(mixed, {});
  }
  root.set("mixed-port", Node::unsigned_integer(new_mixed));
  record_mixed_port_move(new_mixed != mixed ? std::optional(MixedPortMove{mixed, new_mixed}) : std::nullopt);

  std::uint16_t new_controller = controller;
  if (!is_port_available(controller) || controller == new_mixed) {
    log_warn(log_target, "[generate_runtime_config] controller port " + std::to_string(controller) +
                             " is occupied, searching alternative...");
    const std::uint16_t taken[] = {new_mixed};
    new_controller = next_free_port(controller, taken);
  }
  root.set("external-controller", address(new_controller));

  if (new_mixed != mixed) {
    log_info(log_target, "[generate_runtime_config] mixed-port: " + std::to_string(mixed) + " -> " + std::to_string(new_mixed));
  }
  if (new_controller != controller) {
    log_info(log_target, "[generate_runtime_config] controller port: " + std::to_string(controller) + " -> " +
                             std::to_string(new_controller));
  }
  drop_clashing_listeners(root, new_mixed, new_controller, true);
}

// While the core runs, the secret of the runtime.yaml about to be replaced: the one the running
// core was started with, which a reload of the new file then keeps (the subscription's own would
// lock the client out of its core). Otherwise the subscription's, else the replaced file's, else
// a new one; the start that reads the file draws a fresh one in its place anyway.
TextResult<void> set_controller_secret(Node& root, const std::optional<std::string>& previous, bool core_running) {
  std::optional<std::string> secret;
  if (previous && core_running) secret = written_controller_secret(*previous);
  if (!secret && controller_secret_of(root)) return {};
  if (!secret && previous) secret = written_controller_secret(*previous);
  if (!secret) {
    auto fresh = new_controller_secret();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    secret = std::move(*fresh);
  }
  root.set("secret", Node::string(std::move(*secret)));
  return {};
}

// The saved subscription, parsed within the bounds that keep a hostile file from filling memory.
Result<Node> load_subscription() {
  const auto not_parsed = [](const std::string& reason) {
    return fail(AppError::message("Failed to parse subscription config: " + reason));
  };
  const fs::path sub_path = subscription_file_path();
  if (!subscription_file_exists()) return fail(AppError::message("Subscription config not found"));
  std::error_code error;
  if (const auto size = fs::file_size(sub_path, error); !error && size > max_config_file_bytes) {
    return not_parsed("document larger than " + std::to_string(max_config_file_bytes) + " bytes");
  }
  auto text = load_subscription_file();
  if (!text) return fail(AppError::message("Failed to read subscription config: " + text.error().message_text()));
  if (!*text) return fail(AppError::message("Subscription config not found"));
  auto parsed = yaml::parse(**text, config_parse_options());
  if (!parsed) return not_parsed(parsed.error().text());
  // A document of nothing (an empty file) is null.
  return *parsed ? std::move(**parsed) : Node::null();
}

}  // namespace

Result<fs::path> runtime_config_path() {
  auto folder = get_app_data_dir();
  if (!folder) return fail(AppError::message(folder.error().message_text()));
  return *folder / "runtime.yaml";
}

Node runtime_dns_section(bool ipv6, bool allow_lan) {
  Node dns = Node::mapping();
  dns.set("enable", Node::boolean(true));
  dns.set("listen", Node::string(dns_listen_address(dns_table::listen, allow_lan)));
  dns.set("ipv6", Node::boolean(ipv6));
  dns.set("enhanced-mode", Node::string(std::string(dns_table::enhanced_mode)));
  dns.set("fake-ip-range", Node::string(std::string(dns_table::fake_ip_range)));
  dns.set("default-nameserver", yaml::text_list(dns_table::default_nameserver));
  dns.set("nameserver", yaml::text_list(dns_table::nameserver));
  dns.set("fallback", yaml::text_list(dns_table::fallback));
  dns.set("fake-ip-filter", yaml::text_list(dns_table::fake_ip_filter));
  dns.set("proxy-server-nameserver", yaml::text_list(dns_table::proxy_server_nameserver));
  Node& filter = dns.set("fallback-filter", Node::mapping());
  filter.set("geoip", Node::boolean(dns_table::fallback_filter_geoip));
  filter.set("geoip-code", Node::string(std::string(dns_table::fallback_filter_geoip_code)));
  filter.set("ipcidr", yaml::text_list(dns_table::fallback_filter_ipcidr));
  filter.set("domain", yaml::text_list(dns_table::fallback_filter_domain));
  return dns;
}

Result<void> generate_runtime_config() { return generate_runtime_config(current_session_generation()); }

Result<void> generate_runtime_config(std::uint64_t session) {
  auto folder = get_app_data_dir();
  if (!folder) return fail(AppError::message(folder.error().message_text()));
  const fs::path runtime_path = *folder / "runtime.yaml";

  auto loaded = load_subscription();
  if (!loaded) return fail(std::move(loaded.error()));
  Node& root = *loaded;
  // Keys merged in at the top level count as the subscription's own from here on.
  if (auto folded = fold_top_level_merges(root); !folded) {
    return fail(AppError::message("Failed to parse subscription config: " + folded.error()));
  }

  const UserSettings settings = read_settings().value_or(default_user_settings());

  if (settings.tun.enable) {
    if (root.is_mapping()) root.set("tun", tun_section(settings.tun));
    log_info(log_target, "TUN config injected into runtime.yaml");
  }

  CustomRules custom;
  if (root.is_mapping()) {
    remove_mixin_dns(root);

    Node& dns = root.set("dns", runtime_dns_section(settings.proxy.ipv6, settings.proxy.allow_lan));
    log_info(log_target, "Applied DNS override to runtime config");
    dns.set("proxy-server-nameserver", yaml::text_list(dns_table::proxy_server_nameserver));
    log_info(log_target, "Injected proxy-server-nameserver into dns");

    custom = load_custom_rules().value_or(CustomRules{});
    if (Node* rules = root.find("rules"); rules && rules->is_sequence()) apply_custom_rules(*rules, custom);

    root.set("unified-delay", Node::boolean(true));
    root.set("allow-lan", Node::boolean(settings.proxy.allow_lan));
    drop_repeated_proxy_names(root);
  }

  const bool core_running = core_is_alive();
  if (root.is_mapping()) {
    std::optional<std::string> previous;
    if (auto text = read_text_file(runtime_path)) previous = std::move(*text);
    set_ports(root, settings.proxy, core_running, core_running ? written_ports(previous) : WrittenPorts{});
    if (auto secret = set_controller_secret(root, previous, core_running); !secret) {
      return fail(AppError::message("Failed to serialize runtime config: " + secret.error()));
    }
  }

  // A mapping is written so that the start can take its readied lines without parsing it again;
  // anything else unchanged, for the start to refuse.
  TextResult<CoreConfigText> text = std::unexpected(std::string());
  if (root.is_mapping()) {
    auto readied = ready_top_level(std::move(root));
    if (!readied) return fail(AppError::message("Failed to serialize runtime config: " + readied.error()));
    text = core_config_text(*readied);
  } else if (auto plain = to_yaml_string(root)) {
    text = CoreConfigText{std::move(*plain), {}, std::nullopt};
  } else {
    text = std::unexpected(std::move(plain.error()));
  }
  if (!text) return fail(AppError::message("Failed to serialize runtime config: " + text.error()));
  TextResult<void> written;
  if (!write_for_session(session, [&] {
        written = write_text_file(runtime_path, text->text, private_file_mode);
        if (written) note_core_config(runtime_path, *text);
      })) {
    log_info(log_target, "[generate_runtime_config] The session ended meanwhile; runtime config not written");
    return fail(AppError::message("Failed to write runtime config: the session it was made for has ended"));
  }
  if (!written) return fail(AppError::message("Failed to write runtime config: " + written.error()));

  log_info(log_target, "Runtime config generated with " + std::to_string(custom.prepend.size()) + " prepend, " +
                           std::to_string(custom.append.size()) + " append, " + std::to_string(custom.delete_.size()) +
                           " delete rules");
  return {};
}

}  // namespace pelio
