/*
 * Turns the system proxy on and off for the client's own core, patches allow-lan into that core,
 * and lists the host's IPv4 addresses. Switching on resolves the port, writes the setting and then
 * hands the same host and port to the ProxyGuard, whose target later tells a release that the
 * proxy is the client's own. Because the guard rewrites the setting, switching off stops it before
 * clearing.
 */
#include "system/proxy_control.h"

#include "config/mihomo/config_files.h"
#include "config/mihomo/yaml_value.h"
#include "config/settings/settings_manager.h"
#include "core/manager.h"
#include "pelio/build_settings.h"
#include "system/adapter_source.h"
#include "system/proxy_guard.h"
#include "system/system_proxy.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/yaml.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::system::proxy";
constexpr std::string_view proxy_host = "127.0.0.1";

const char* flag_text(bool value) { return value ? "true" : "false"; }

// The wrapped failure: a new E3003 carrying the inner record's display text.
AppError wrapped(const AppError& inner) { return AppError::message(inner.message_text()); }

// The port named by the configuration file the core would start with, when the core cannot say.
std::uint16_t port_from_config_files() {
  auto data_dir = get_app_data_dir();
  if (!data_dir) return default_proxy_port;
  // The first file that exists decides alone: if it cannot be read or parsed, or names no usable
  // port, the result is 7890 and the later files are not tried.
  std::filesystem::path file = *data_dir / "runtime.yaml";
  if (!own_file_exists(file)) file = *data_dir / build_settings::subscription_file_name.assemble();
  if (!own_file_exists(file)) file = *data_dir / "mihomo" / "config.yaml";
  auto text = read_text_file(file);
  if (!text) return default_proxy_port;
  auto parsed = yaml::parse(*text, config_parse_options());
  if (!parsed || !*parsed || !(*parsed)->is_mapping()) return default_proxy_port;
  const yaml::Node& root = **parsed;
  // A "mixed-port" that is present but unusable, such as 70000, does not end the search; "port" is
  // tried next.
  for (std::string_view key : {"mixed-port", "port"}) {
    if (const yaml::Node* value = root.find(key)) {
      if (auto port = read_port_value(*value)) return *port;
    }
  }
  return default_proxy_port;
}

bool system_proxy_is_ours() {
  if (proxy_guard_target()) return true;
  auto current = read_system_proxy();
  if (!current || !current->enabled) return false;
  return current->http_proxy == std::string(proxy_host) + ":" + std::to_string(resolve_proxy_port());
}

}  // namespace

std::optional<std::uint16_t> read_port_value(const yaml::Node& value) {
  if (!value.is_scalar()) return std::nullopt;
  switch (yaml::scalar_type(value)) {
    case yaml::ScalarType::Int: {
      const auto number = yaml::as_unsigned(value);
      // The bound comes before the cast, which would otherwise wrap 65536 to 0. Zero itself
      // passes.
      if (!number || *number > 65535) return std::nullopt;
      return static_cast<std::uint16_t>(*number);
    }
    case yaml::ScalarType::String:
      return yaml::parse_port_text(value.text());
    default:
      return std::nullopt;
  }
}

std::uint16_t resolve_proxy_port() {
  // The port of the configuration this client's running core was started with, which the start
  // found the core listening on. Never what a controller answers: whatever holds the controller
  // address is not known to be the core that holds the port.
  if (auto port = core_manager().own_proxy_port()) return *port;
  return port_from_config_files();
}

TextResult<void> apply_system_proxy() {
  log_info(log_target, "Enabling system proxy...");
  const std::uint16_t port = resolve_proxy_port();
  const std::string address = std::string(proxy_host) + ":" + std::to_string(port);
  SystemProxyState state{true, address, address, os_proxy::default_bypass_list()};
  // The guard starts only after the setting was written, so a failure here leaves no loop that
  // would keep trying to set the proxy.
  if (auto set = set_system_proxy(state); !set) return std::unexpected(wrapped(set.error()).into_error_text());
  start_proxy_guard(std::string(proxy_host), port, proxy_guard_period);
  log_info(log_target, "System proxy enabled: " + address);
  return {};
}

Result<void> disable_system_proxy() {
  log_info(log_target, "Disabling system proxy...");
  // The guard goes first: were it still running it would put the proxy back at its next check.
  stop_proxy_guard();
  // When clearing fails the guard stays stopped, so the setting may remain but nothing renews it.
  if (auto cleared = clear_system_proxy(); !cleared) return fail(wrapped(cleared.error()));
  log_info(log_target, "System proxy disabled");
  return {};
}

Result<void> release_system_proxy() {
  // Ownership has to be judged before the guard is stopped, since stopping erases the target that
  // the check looks at first.
  if (system_proxy_is_ours()) return disable_system_proxy();
  stop_proxy_guard();
  return {};
}

Result<void> toggle_allow_lan(bool enable) {
  log_info(log_target, std::string("Toggling allow-lan: ") + flag_text(enable));
  ConfigsPatch patch;
  patch.allow_lan = enable;
  // The core is asked first; if it refuses, the saved setting keeps its old value.
  if (auto patched = core_manager().get_api().patch_configs(patch); !patched) return fail(wrapped(patched.error()));
  if (auto manager = get_settings_manager()) {
    SettingsPatch change;
    change.proxy.emplace().allow_lan = enable;
    // The update runs only after a successful load. Either failure ends in the same warning, and
    // the call still succeeds because the core has already taken the change.
    Result<UserSettings> saved = manager->load_settings();
    if (saved) saved = manager->update_settings(change);
    if (!saved) log_warn(log_target, "Failed to persist allow_lan setting: " + saved.error().message_text());
  }
  log_info(log_target, std::string("Allow-lan set to: ") + flag_text(enable));
  return {};
}

std::vector<std::string> get_local_ip() {
  auto source = adapter_source();
  std::vector<std::string> found;
  if (auto adapters = source->adapters()) {
    for (const auto& adapter : *adapters) {
      for (const auto& address : adapter.addresses) {
        const bool loopback = address.bytes[0] == 127;
        const bool link_local = address.bytes[0] == 169 && address.bytes[1] == 254;
        if (address.ipv4 && !loopback && !link_local) found.push_back(address.text);
      }
    }
  }
  if (!found.empty()) return found;
  // Reached when the adapter list failed or left nothing. Only loopback is excluded here, so a
  // link-local address can be returned.
  if (auto route = source->default_route_address(); route && route->ipv4 && route->bytes[0] != 127) {
    return {route->text};
  }
  return {};
}

}  // namespace pelio
