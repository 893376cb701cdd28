// Commands that work on the running core's configuration without restarting it: reloads, the
// configuration text for a client that runs the core itself, and the automatic group's node.

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "commands/core/core_events.h"
#include "config/mihomo/config_files.h"
#include "config/mihomo/dns_resolvers.h"
#include "config/mihomo/mihomo_config.h"
#include "config/mihomo/ports.h"
#include "config/mihomo/yaml_value.h"
#include "core/manager.h"
#include "events/emitter_config.h"
#include "events/status_emitter.h"
#include "lib/command.h"
#include "utils/debug_text.h"
#include "utils/log.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "pelio_lib::core::commands";
constexpr std::string_view kDefaultController = "http://127.0.0.1:9090";

std::unexpected<std::string> reject_runtime(const std::string& details) { return reject(AppError::message(details)); }

CommandResult reload(bool force) {
  log_info(kTarget, force ? "Force reloading Mihomo config..." : "Reloading Mihomo config...");
  auto config = get_config_path();
  if (!config) return reject_runtime(config.error().message_text());
  if (auto reloaded = core_manager().reload_config(*config, force); !reloaded) {
    return reject_runtime(reloaded.error().message_text());
  }
  log_info(kTarget, force ? "Mihomo config force reloaded" : "Mihomo config reloaded");
  return Json(nullptr);
}

CommandResult reload_config(const CommandCall&) { return reload(false); }
CommandResult force_reload_config(const CommandCall&) { return reload(true); }

// Whether the client's own running core listens on the mixed port a move gave it (another program
// held the configured one when it started) while the configured port is free again.
std::optional<MixedPortMove> stale_port_move(const CoreManager& manager) {
  if (manager.mode() != CoreMode::Sidecar) return std::nullopt;
  const auto move = last_mixed_port_move();
  const auto own = manager.own_proxy_port();
  if (!move || !own || move->used != *own || move->wanted == *own || !is_port_available(move->wanted)) {
    return std::nullopt;
  }
  return move;
}

// The running core takes the configuration file again when it is no longer the one it loaded (a
// subscription downloaded or the settings changed since): a node of the list on screen is then
// the core's too. Answers whether it reloaded; with no core running nothing happens (a start
// reads the file anyway).
//
// A core that runs on a port a move gave it while the configured one is free again is started
// anew instead, and so takes the configured port (its start undoes the move): programs set to
// the usual port reach the proxy again, and the page's notice of the move goes. A reload would
// move the listener behind the back of what the client knows of its core's port.
CommandResult reload_config_if_changed(const CommandCall&) {
  CoreManager& manager = core_manager();
  auto config = get_config_path();
  if (!config) return reject_runtime(config.error().message_text());
  if (const auto move = stale_port_move(manager)) {
    log_info(kTarget, "The core listens on " + std::to_string(move->used) + " while its mixed-port " +
                          std::to_string(move->wanted) + " is free again; starting it anew");
    auto core = find_mihomo_binary();
    if (!core) return reject_runtime(core.error().message_text());
    if (auto started = manager.start(*core, *config); !started) return reject_runtime(started.error().message_text());
    emit_core_status_global(true);
    run_status_stream_with_core();
    restore_selections_in_core();
    return Json(true);
  }
  if (!manager.config_differs_from_loaded(*config)) return Json(false);
  log_info(kTarget, "The configuration changed since the core loaded it; reloading " + path_debug_text(*config));
  if (auto reloaded = manager.reload_config(*config, false); !reloaded) {
    return reject_runtime(reloaded.error().message_text());
  }
  log_info(kTarget, "Mihomo config reloaded");
  return Json(true);
}

// ---- get_config_content ----

bool is_plain_mapping(const yaml::Node& node) { return node.is_mapping() && !yaml::has_own_tag(node); }
bool is_plain_string(const yaml::Node& node) { return yaml::is_string(node) && !yaml::has_own_tag(node); }

template <std::size_t N>
yaml::Node text_list(const std::array<std::string_view, N>& items) {
  yaml::Node list = yaml::Node::sequence();
  for (auto item : items) list.push_back(yaml::Node::string(std::string(item)));
  return list;
}

// The DNS section a configuration without a usable one gets.
yaml::Node default_content_dns() {
  yaml::Node dns = yaml::Node::mapping();
  dns.set("enable", yaml::Node::boolean(true));
  dns.set("listen", yaml::Node::string(std::string(dns_table::listen)));
  dns.set("enhanced-mode", yaml::Node::string(std::string(dns_table::enhanced_mode)));
  dns.set("fake-ip-range", yaml::Node::string(std::string(dns_table::fake_ip_range)));
  dns.set("default-nameserver", text_list(dns_table::default_nameserver));
  dns.set("nameserver", text_list(dns_table::nameserver));
  dns.set("fake-ip-filter", text_list(dns_table::fake_ip_filter));
  dns.set("fallback", text_list(dns_table::fallback));
  yaml::Node filter = yaml::Node::mapping();
  filter.set("geoip", yaml::Node::boolean(dns_table::fallback_filter_geoip));
  filter.set("geoip-code", yaml::Node::string(std::string(dns_table::fallback_filter_geoip_code)));
  filter.set("ipcidr", text_list(dns_table::fallback_filter_ipcidr));
  filter.set("domain", text_list(dns_table::fallback_filter_domain));
  dns.set("fallback-filter", std::move(filter));
  return dns;
}

// The DNS listener must be on an unprivileged port for a client that runs the core without rights.
bool listen_is_usable(const yaml::Node* listen) {
  if (!listen || !is_plain_string(*listen)) return false;
  const auto port = yaml::port_of_address(listen->text());
  return port && *port >= 1024;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

struct ControllerAddress {
  std::string base_url{kDefaultController};
  std::optional<std::string> secret;
};

ControllerAddress controller_address_of(const yaml::Node& root) {
  ControllerAddress address;
  if (!root.is_mapping()) return address;
  if (const yaml::Node* controller = root.find("external-controller"); controller && is_plain_string(*controller)) {
    std::string value = trim(controller->text());
    if (value.empty()) {
      // stays at the default
    } else if (value.starts_with("http://") || value.starts_with("https://")) {
      address.base_url = value;
    } else {
      if (value.starts_with(':')) value = "127.0.0.1" + value;
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) {
        address.base_url = "http://" + value;
      } else {
        std::string host = value.substr(0, colon);
        if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
        address.base_url = "http://" + host + ":" + value.substr(colon + 1);
      }
    }
  }
  if (const yaml::Node* secret = root.find("secret"); secret && is_plain_string(*secret) && !trim(secret->text()).empty()) {
    address.secret = secret->text();
  }
  return address;
}

// True when the base URL names this computer: 127.0.0.0/8, [::1] or localhost. The client sends
// the controller secret to that address, so it must never be another machine.
bool is_loopback_base_url(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme)) {
      url.remove_prefix(scheme.size());
      break;
    }
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (url.find('@') != std::string_view::npos) return false;
  std::string_view host;
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    if (close == std::string_view::npos) return false;
    host = url.substr(1, close - 1);
    return host == "::1";
  }
  host = url.substr(0, url.find(':'));
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return true;
  // 127.a.b.c, each part a decimal number up to 255.
  if (!lower.starts_with("127.")) return false;
  int parts = 0;
  std::size_t at = 0;
  while (at <= lower.size()) {
    const auto end = std::min(lower.find('.', at), lower.size());
    const std::string part = lower.substr(at, end - at);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit) || std::stoi(part) > 255) {
      return false;
    }
    ++parts;
    at = end + 1;
  }
  return parts == 4;
}

CommandResult get_config_content(const CommandCall&) {
  log_info(kTarget, "Getting config content for Android VPN...");
  auto config = get_config_path();
  if (!config) return reject_runtime(config.error().message_text());
  log_info(kTarget, "Config path: " + path_debug_text(*config));
  const OwnFileRead text = read_utf8_config_file(*config);
  if (text.absent()) return reject_text("Config file not found");
  if (text.found != OwnFileRead::Found::Content) return reject_runtime("Failed to read config: " + text.text);
  auto parsed = yaml::parse(text.text, config_parse_options());
  if (!parsed) return reject_runtime("Failed to parse config: " + parsed.error().text());
  yaml::Node root = *parsed ? std::move(**parsed) : yaml::Node::null();

  if (root.is_mapping()) {
    if (!root.find("external-controller")) root.set("external-controller", yaml::Node::string("127.0.0.1:9090"));
    yaml::Node* dns = root.find("dns");
    if (!dns || !is_plain_mapping(*dns)) {
      root.set("dns", default_content_dns());
    } else {
      if (!listen_is_usable(dns->find("listen"))) dns->set("listen", yaml::Node::string(std::string(dns_table::listen)));
      dns->set("enable", yaml::Node::boolean(true));
    }
  }

  const ControllerAddress address = controller_address_of(root);
  if (is_loopback_base_url(address.base_url)) {
    core_manager().set_api(address.base_url, address.secret);
    update_traffic_config(EmitterConfig{address.base_url, address.secret, 1000});
    update_status_config(EmitterConfig{address.base_url, address.secret, 1000});
  } else {
    log_warn(kTarget, "Controller address " + address.base_url +
                          " is not on this computer; the controller client and the emitters keep their address");
  }

  auto rendered = to_yaml_string(root);
  if (!rendered) return reject_runtime("Failed to serialize config: " + rendered.error());
  log_info(kTarget, "Config content loaded and DNS applied, size: " + std::to_string(rendered->size()) + " bytes");
  return Json(*rendered);
}

// ---- get_fastest_node ----

CommandResult get_fastest_node(const CommandCall&) {
  CoreManager& manager = core_manager();
  if (!manager.get_status().running) return Json(nullptr);
  auto proxies = manager.get_api().fetch_proxies();
  if (!proxies) return reject_runtime(proxies.error().message_text());

  // The map has no order of its own; the first qualifying group by name is taken, so the answer
  // does not change from call to call.
  std::vector<const std::pair<const std::string, ProxyInfo>*> groups;
  for (const auto& entry : proxies->proxies) {
    std::string type = entry.second.type;
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if ((type == "url-test" || type == "urltest") && entry.second.now) groups.push_back(&entry);
  }
  if (groups.empty()) return Json(nullptr);
  const auto& [group_name, group] = **std::min_element(groups.begin(), groups.end(),
                                                       [](auto* a, auto* b) { return a->first < b->first; });
  const std::string& node = *group.now;
  const auto found = proxies->proxies.find(node);
  const std::vector<DelayHistory>& history = found != proxies->proxies.end() ? found->second.history : group.history;
  Json answer = Json::object();
  answer["name"] = node;
  answer["delay"] = history.empty() ? Json(nullptr) : Json(history.back().delay);
  answer["group"] = group_name;
  return answer;
}

constexpr CommandEntry entries[] = {
    {"reload_config", reload_config},
    {"force_reload_config", force_reload_config},
    {"reload_config_if_changed", reload_config_if_changed},
    {"get_config_content", get_config_content},
    {"get_fastest_node", get_fastest_node},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(core_reload){pelio::entries};
