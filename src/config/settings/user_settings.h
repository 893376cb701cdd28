#pragma once
// The user's settings: one record of four sections, each field with its default. A record built
// with `UserSettings{}` is the default record (the language follows LANG at that moment).
//
// The `visit_fields` lists are the single place that names the keys and their order; every
// reader and writer (YAML file, JSON form, patches) walks them, so the formats cannot drift apart.
// A visitor is called as f("key", field...) with the same field of each record passed in (a record
// and its patch, for example).

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pelio {

// "zh-CN" when LANG starts with "zh" (case-sensitive), "en-US" otherwise.
std::string default_language();
std::vector<std::string> default_bypass_list();

struct GeneralSettings {
  std::string language = default_language();
  std::string theme_mode = "system";
  bool auto_launch = false;
  bool silent_start = false;
  bool auto_connect = false;
  std::string log_level = "info";
  std::uint32_t log_retention_days = 7;
  bool operator==(const GeneralSettings&) const = default;
};

struct ProxySettings {
  std::uint16_t mixed_port = 7890;
  std::uint16_t controller_port = 9090;
  bool allow_lan = false;
  bool ipv6 = true;
  std::string mode = "rule";
  bool system_proxy = true;
  std::vector<std::string> bypass_list = default_bypass_list();
  bool operator==(const ProxySettings&) const = default;
};

struct TunSettings {
  bool enable = false;
  std::string stack = "gvisor";
  bool auto_route = true;
  bool strict_route = true;
  bool auto_detect_interface = true;
  std::vector<std::string> dns_hijack = {"any:53"};
  std::string interface_name = "Mihomo";
  std::uint32_t mtu = 9000;
  bool operator==(const TunSettings&) const = default;
};

// The main window's last geometry as the web UI reports it; x and y absent until it reports one.
struct WindowState {
  std::uint32_t width = 1000;
  std::uint32_t height = 700;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  bool maximized = false;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

struct UiSettings {
  std::string mode = "simple";
  bool show_traffic_graph = true;
  bool show_memory_usage = true;
  bool show_group_icon = true;
  bool sidebar_collapsed = false;
  std::uint8_t proxy_layout_column = 4;
  std::string notice_position = "top-right";
  WindowState window_state;
  bool operator==(const UiSettings&) const = default;
};

struct UserSettings {
  GeneralSettings general;
  ProxySettings proxy;
  TunSettings tun;
  UiSettings ui;
  bool operator==(const UserSettings&) const = default;
};

UserSettings default_user_settings();
GeneralSettings default_general_settings();
ProxySettings default_proxy_settings();
TunSettings default_tun_settings();

// The records' names as readers name them in their errors ("struct GeneralSettings").
template <typename Record>
struct RecordName;
template <> struct RecordName<UserSettings> { static constexpr std::string_view value = "UserSettings"; };
template <> struct RecordName<GeneralSettings> { static constexpr std::string_view value = "GeneralSettings"; };
template <> struct RecordName<ProxySettings> { static constexpr std::string_view value = "ProxySettings"; };
template <> struct RecordName<TunSettings> { static constexpr std::string_view value = "TunSettings"; };
template <> struct RecordName<UiSettings> { static constexpr std::string_view value = "UiSettings"; };
template <> struct RecordName<WindowState> { static constexpr std::string_view value = "WindowState"; };

// The patch records of settings_patch.h share the keys (and visitors) of their sections.
struct SettingsPatch;
struct GeneralSettingsPatch;
struct ProxySettingsPatch;
struct TunSettingsPatch;
struct UiSettingsPatch;

template <typename T, typename Record, typename Patch>
concept RecordOrPatch = std::same_as<std::remove_const_t<T>, Record> || std::same_as<std::remove_const_t<T>, Patch>;

template <typename F, typename First, typename... R>
  requires RecordOrPatch<First, UserSettings, SettingsPatch>
void visit_fields(F&& f, First& r0, R&... r) {
  f("general", r0.general, r.general...);
  f("proxy", r0.proxy, r.proxy...);
  f("tun", r0.tun, r.tun...);
  f("ui", r0.ui, r.ui...);
}

template <typename F, typename First, typename... R>
  requires RecordOrPatch<First, GeneralSettings, GeneralSettingsPatch>
void visit_fields(F&& f, First& r0, R&... r) {
  f("language", r0.language, r.language...);
  f("theme_mode", r0.theme_mode, r.theme_mode...);
  f("auto_launch", r0.auto_launch, r.auto_launch...);
  f("silent_start", r0.silent_start, r.silent_start...);
  f("auto_connect", r0.auto_connect, r.auto_connect...);
  f("log_level", r0.log_level, r.log_level...);
  f("log_retention_days", r0.log_retention_days, r.log_retention_days...);
}

template <typename F, typename First, typename... R>
  requires RecordOrPatch<First, ProxySettings, ProxySettingsPatch>
void visit_fields(F&& f, First& r0, R&... r) {
  f("mixed_port", r0.mixed_port, r.mixed_port...);
  f("controller_port", r0.controller_port, r.controller_port...);
  f("allow_lan", r0.allow_lan, r.allow_lan...);
  f("ipv6", r0.ipv6, r.ipv6...);
  f("mode", r0.mode, r.mode...);
  f("system_proxy", r0.system_proxy, r.system_proxy...);
  f("bypass_list", r0.bypass_list, r.bypass_list...);
}

template <typename F, typename First, typename... R>
  requires RecordOrPatch<First, TunSettings, TunSettingsPatch>
void visit_fields(F&& f, First& r0, R&... r) {
  f("enable", r0.enable, r.enable...);
  f("stack", r0.stack, r.stack...);
  f("auto_route", r0.auto_route, r.auto_route...);
  f("strict_route", r0.strict_route, r.strict_route...);
  f("auto_detect_interface", r0.auto_detect_interface, r.auto_detect_interface...);
  f("dns_hijack", r0.dns_hijack, r.dns_hijack...);
  f("interface_name", r0.interface_name, r.interface_name...);
  f("mtu", r0.mtu, r.mtu...);
}

template <typename F, typename First, typename... R>
  requires RecordOrPatch<First, UiSettings, UiSettingsPatch>
void visit_fields(F&& f, First& r0, R&... r) {
  f("mode", r0.mode, r.mode...);
  f("show_traffic_graph", r0.show_traffic_graph, r.show_traffic_graph...);
  f("show_memory_usage", r0.show_memory_usage, r.show_memory_usage...);
  f("show_group_icon", r0.show_group_icon, r.show_group_icon...);
  f("sidebar_collapsed", r0.sidebar_collapsed, r.sidebar_collapsed...);
  f("proxy_layout_column", r0.proxy_layout_column, r.proxy_layout_column...);
  f("notice_position", r0.notice_position, r.notice_position...);
  f("window_state", r0.window_state, r.window_state...);
}

template <typename F, typename First, typename... R>
  requires RecordOrPatch<First, WindowState, WindowState>
void visit_fields(F&& f, First& r0, R&... r) {
  f("width", r0.width, r.width...);
  f("height", r0.height, r.height...);
  f("x", r0.x, r.x...);
  f("y", r0.y, r.y...);
  f("maximized", r0.maximized, r.maximized...);
  f("fullscreen", r0.fullscreen, r.fullscreen...);
}

template <typename T>
inline constexpr bool is_settings_record_v =
    std::is_same_v<T, UserSettings> || std::is_same_v<T, GeneralSettings> || std::is_same_v<T, ProxySettings> ||
    std::is_same_v<T, TunSettings> || std::is_same_v<T, UiSettings> || std::is_same_v<T, WindowState>;

}  // namespace pelio
