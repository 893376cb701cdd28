/*
 * Answers the VPN plugin's commands on the desktop from a fixed table, without touching any VPN.
 * invoke looks the name up in the table and hands the rest to a spawned task, which checks the
 * arguments, logs the call and sends the entry's answer. An answer is either a constant value or
 * an "E2002" refusal. Start-up lines take another path, through the line writer the plugin was
 * built with.
 */
#include "plugins/vpn/vpn_plugin.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/command.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

constexpr std::string_view line_prefix = "[vpn-plugin]";
constexpr std::string_view log_target = "pelio_plugin_vpn";

constexpr std::string_view vpn_refusal = "E2002: VPN service only available on Android";
constexpr std::string_view per_app_refusal = "E2002: Per-app proxy only available on Android";
constexpr std::string_view settings_refusal = "E2002: Service settings only available on Android";
constexpr std::string_view proxy_mode_refusal = "E2002: setProxyMode only available on Android";
constexpr std::string_view config_refusal = "E2002: setConfig only available on Android";
constexpr std::string_view share_refusal = "E2002: Share file only available on Android";
constexpr std::string_view explorer_refusal = "E2002: openFileInExplorer only available on Android";

using Answer = CommandAnswer (*)();

// Makes the error answer from one of the texts above; a refusal is sent only after the arguments
// passed their check, so a bad argument is reported first.
CommandAnswer refusal(std::string_view text) { return plugin_error(std::string(text)); }

// Starts from an explicit empty object, so no members would give {} and not null; a key given
// twice keeps its last value.
Json object_of(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

// One row of the command table. It holds only views and a function pointer, which lets the whole
// table be constexpr.
struct VpnCommand {
  std::string_view name;        // as the plugin's table names it
  std::string_view camel_name;  // as the pages call it and the log line names it
  // The level of the line logged once the arguments have passed.
  LogLevel level;
  // A view that owns nothing: the arrays it points to must outlive the table, as the
  // namespace-level ones below do.
  std::span<const ArgSpec> args;
  // Takes no parameters, so the arguments of a call are checked but cannot change its answer.
  Answer answer;
};

constexpr ArgSpec mode_arg[] = {{"mode", ArgType::String}};
constexpr ArgSpec packages_arg[] = {{"packages", ArgType::StringArray}};
constexpr ArgSpec settings_arg[] = {{"settings", ArgType::Any}};
constexpr ArgSpec content_arg[] = {{"content", ArgType::String}};
constexpr ArgSpec node_delay_args[] = {
    {"name", ArgType::String}, {"url", ArgType::String, true}, {"timeout", ArgType::I32, true}};
constexpr ArgSpec all_delay_args[] = {
    {"url", ArgType::String, true}, {"timeout", ArgType::I32, true}, {"concurrency", ArgType::I32, true}};
constexpr ArgSpec share_args[] = {{"path", ArgType::String}, {"title", ArgType::String, true}};
constexpr ArgSpec path_arg[] = {{"path", ArgType::String}};

// The lambdas here must stay without captures, or they would not convert to the plain function
// pointer in Answer. Each name must be unique across both name columns, because the lookup stops
// at the first match.
constexpr VpnCommand commands[] = {
    {"start_vpn", "startVpn", LogLevel::Info, {}, [] { return refusal(vpn_refusal); }},
    {"stop_vpn", "stopVpn", LogLevel::Info, {}, [] { return refusal(vpn_refusal); }},
    {"toggle_vpn", "toggleVpn", LogLevel::Info, {}, [] { return refusal(vpn_refusal); }},
    {"get_vpn_status", "getVpnStatus", LogLevel::Debug, {},
     [] {
       // This is a successful answer, not a refusal: the lack of support shows in `status` and
       // `lastError`. The byte counts are typed as unsigned 64-bit numbers.
       return plugin_ok(object_of({{"running", false},
                                   {"status", "unsupported"},
                                   {"uploadBytes", std::uint64_t{0}},
                                   {"downloadBytes", std::uint64_t{0}},
                                   {"lastError", "VPN not supported on this platform"}}));
     }},
    {"check_vpn_permission", "checkVpnPermission", LogLevel::Debug, {}, [] { return plugin_ok(true); }},
    {"request_vpn_permission", "requestVpnPermission", LogLevel::Info, {},
     [] { return plugin_ok(object_of({{"granted", true}, {"pending", false}})); }},
    {"check_battery_optimization", "checkBatteryOptimization", LogLevel::Debug, {}, [] { return plugin_ok(true); }},
    {"request_battery_optimization", "requestBatteryOptimization", LogLevel::Info, {},
     [] {
       // Reports success although nothing was requested, in line with the check command above,
       // which answers true.
       return plugin_ok(
           object_of({{"success", true}, {"message", "Battery optimization not applicable on desktop"}}));
     }},
    {"get_platform_info", "getPlatformInfo", LogLevel::Debug, {},
     [] {
       // Fixed texts, none of them asked of the system.
       return plugin_ok(object_of({{"isTablet", false},
                                   {"isTv", false},
                                   {"osName", "windows"},
                                   {"osVersion", "unknown"},
                                   {"platformType", "desktop"}}));
     }},
    {"get_installed_apps", "getInstalledApps", LogLevel::Info, {},
     [] { return plugin_ok(object_of({{"apps", Json::array()}})); }},
    {"get_access_control_settings", "getAccessControlSettings", LogLevel::Info, {},
     [] { return plugin_ok(object_of({{"mode", "accept_all"}, {"packages", Json::array()}})); }},
    {"set_access_control_mode", "setAccessControlMode", LogLevel::Info, mode_arg,
     [] { return refusal(per_app_refusal); }},
    {"set_access_control_packages", "setAccessControlPackages", LogLevel::Info, packages_arg,
     [] { return refusal(per_app_refusal); }},
    {"get_service_settings", "getServiceSettings", LogLevel::Info, {},
     [] {
       // The first two members repeat what get_access_control_settings gives as `mode` and
       // `packages`; change them together, or the two commands will disagree.
       return plugin_ok(object_of({{"accessControlMode", "accept_all"},
                                   {"accessControlPackages", Json::array()},
                                   {"allowBypass", true},
                                   {"allowIpv6", false},
                                   {"autoConnect", false},
                                   {"bypassPrivateNetwork", true},
                                   {"dnsHijacking", false},
                                   {"dynamicNotification", true},
                                   {"tunStackMode", "gvisor"}}));
     }},
    {"update_service_settings", "updateServiceSettings", LogLevel::Info, settings_arg,
     [] { return refusal(settings_refusal); }},
    {"get_proxy_mode", "getProxyMode", LogLevel::Debug, {}, [] { return plugin_ok(object_of({{"mode", "rule"}})); }},
    {"set_proxy_mode", "setProxyMode", LogLevel::Info, mode_arg, [] { return refusal(proxy_mode_refusal); }},
    {"set_config", "setConfig", LogLevel::Info, content_arg, [] { return refusal(config_refusal); }},
    {"check_notification_permission", "checkNotificationPermission", LogLevel::Debug, {},
     [] { return plugin_ok(true); }},
    {"open_notification_settings", "openNotificationSettings", LogLevel::Info, {},
     [] {
       return plugin_ok(
           object_of({{"success", true}, {"message", "Notification settings not applicable on desktop"}}));
     }},
    // The name given is not echoed: the desktop measured nothing.
    {"test_node_delay", "testNodeDelay", LogLevel::Info, node_delay_args,
     [] { return plugin_ok(object_of({{"delay", -1}, {"name", ""}})); }},
    {"test_all_nodes_delay", "testAllNodesDelay", LogLevel::Info, all_delay_args,
     [] { return plugin_ok(object_of({{"failedCount", 0}, {"results", Json::array()}, {"successCount", 0}})); }},
    // The mobile builds hand the list over as JSON text, so the empty list is the text "[]".
    {"get_proxies_info", "getProxiesInfo", LogLevel::Info, {},
     [] { return plugin_ok(object_of({{"proxies", "[]"}})); }},
    {"init_core", "initCore", LogLevel::Info, {},
     [] { return plugin_ok(object_of({{"message", "Desktop does not require initCore"}, {"success", true}})); }},
    {"reload_config", "reloadConfig", LogLevel::Info, {}, [] { return plugin_ok(object_of({{"success", true}})); }},
    {"share_file", "shareFile", LogLevel::Info, share_args, [] { return refusal(share_refusal); }},
    {"open_file_in_explorer", "openFileInExplorer", LogLevel::Info, path_arg,
     [] { return refusal(explorer_refusal); }},
};

// The pages call the commands by their camelCase names (which the access list grants); the
// plugin's own table names them in snake_case. Both reach the same command.
const VpnCommand* find_command(std::string_view name) {
  // Names match exactly and with their case: "stop_vpn" and "stopVpn" both give the second entry,
  // "StopVpn" gives null. The pointer stays valid for the whole run, as the table is static.
  for (const auto& command : commands) {
    if (command.name == name || command.camel_name == name) return &command;
  }
  return nullptr;
}

// The default line writer. It writes by length, since a string_view need not end in a null
// character, and adds no line break because the line brings its own.
void write_to_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Holds no state but the line writer. Commands do not use it, so their tasks do not depend on the
// plugin object.
class VpnPlugin final : public Plugin {
 public:
  // The writer is moved into its member before the body runs, so the first line can already go
  // through it.
  explicit VpnPlugin(PluginLineWriter write_line) : write_line_(std::move(write_line)) {
    line("init() called");
  }

  std::string_view name() const override { return "vpn"; }

  void setup() override {
    line("setup() called");
    line("Desktop target, using stub implementation");
    log_info(log_target, "VPN plugin initialized (desktop stub)");
  }

  // Returns whether the name is a command of this plugin, not whether the command succeeded: wrong
  // arguments still return true, and their error goes to the responder.
  bool invoke(std::string_view name, const Json& args, const Caller&, Responder respond) override {
    const VpnCommand* command = find_command(name);
    // Nothing has been spawned and the responder has not been called, so an unknown name gets no
    // answer from here.
    if (command == nullptr) return false;
    // The task may run after invoke has returned, so it takes its own copies of the name and the
    // arguments and the responder by move. The entry is captured as a bare pointer, which is fine
    // for a static table. `this` is not captured.
    Runtime::instance().spawn([command, called = std::string(name), args, respond = std::move(respond)] {
      // The argument error names the command as it was called.
      const CommandEntry entry{called, nullptr, command->args};
      // Each path through the task responds once: here with the argument error, without the
      // "invoked" log line, or at the end with the answer.
      if (auto checked = check_command_args(entry, args); !checked) {
        respond(plugin_error(checked.error()));
        return;
      }
      // The log has the camelCase name whichever form was called: "start_vpn" is logged as
      // "startVpn command invoked (desktop stub)".
      const std::string message = std::string(command->camel_name) + " command invoked (desktop stub)";
      log_event(command->level, log_target, message);
      respond(command->answer());
    });
    return true;
  }

 private:
  // Hands the writer one complete line in a single call: "setup() called" becomes "[vpn-plugin]
  // setup() called" with a line break at the end.
  void line(std::string_view text) const {
    write_line_(std::string(line_prefix) + " " + std::string(text) + "\n");
  }

  PluginLineWriter write_line_;
};

}  // namespace

std::shared_ptr<Plugin> make_vpn_plugin(PluginLineWriter write_line) {
  // This must come before the construction: the constructor writes a line at once, and calling an
  // empty std::function throws.
  if (!write_line) write_line = write_to_stderr;
  return std::make_shared<VpnPlugin>(std::move(write_line));
}

}  // namespace pelio
