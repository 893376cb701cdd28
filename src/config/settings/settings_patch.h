#pragma once
// A partial change of the settings: only the keys that are present change. Lists and the window
// state are replaced whole; a present `window_state` is a complete record (its missing keys are
// the defaults, not the stored values). Absent means "leave as it is"; a patch cannot clear.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/settings/user_settings.h"

namespace pelio {

struct GeneralSettingsPatch {
  std::optional<std::string> language;
  std::optional<std::string> theme_mode;
  std::optional<bool> auto_launch;
  std::optional<bool> silent_start;
  std::optional<bool> auto_connect;
  std::optional<std::string> log_level;
  std::optional<std::uint32_t> log_retention_days;
};

struct ProxySettingsPatch {
  std::optional<std::uint16_t> mixed_port;
  std::optional<std::uint16_t> controller_port;
  std::optional<bool> allow_lan;
  std::optional<bool> ipv6;
  std::optional<std::string> mode;
  std::optional<bool> system_proxy;
  std::optional<std::vector<std::string>> bypass_list;
};

struct TunSettingsPatch {
  std::optional<bool> enable;
  std::optional<std::string> stack;
  std::optional<bool> auto_route;
  std::optional<bool> strict_route;
  std::optional<bool> auto_detect_interface;
  std::optional<std::vector<std::string>> dns_hijack;
  std::optional<std::string> interface_name;
  std::optional<std::uint32_t> mtu;
};

struct UiSettingsPatch {
  std::optional<std::string> mode;
  std::optional<bool> show_traffic_graph;
  std::optional<bool> show_memory_usage;
  std::optional<bool> show_group_icon;
  std::optional<bool> sidebar_collapsed;
  std::optional<std::uint8_t> proxy_layout_column;
  std::optional<std::string> notice_position;
  std::optional<WindowState> window_state;
};

struct SettingsPatch {
  std::optional<GeneralSettingsPatch> general;
  std::optional<ProxySettingsPatch> proxy;
  std::optional<TunSettingsPatch> tun;
  std::optional<UiSettingsPatch> ui;
};

template <> struct RecordName<SettingsPatch> { static constexpr std::string_view value = "SettingsPatch"; };
template <> struct RecordName<GeneralSettingsPatch> { static constexpr std::string_view value = "GeneralSettingsPatch"; };
template <> struct RecordName<ProxySettingsPatch> { static constexpr std::string_view value = "ProxySettingsPatch"; };
template <> struct RecordName<TunSettingsPatch> { static constexpr std::string_view value = "TunSettingsPatch"; };
template <> struct RecordName<UiSettingsPatch> { static constexpr std::string_view value = "UiSettingsPatch"; };

template <typename T>
inline constexpr bool is_settings_patch_v =
    std::is_same_v<T, SettingsPatch> || std::is_same_v<T, GeneralSettingsPatch> ||
    std::is_same_v<T, ProxySettingsPatch> || std::is_same_v<T, TunSettingsPatch> || std::is_same_v<T, UiSettingsPatch>;

// Sections in the order general, proxy, tun, ui; each present key replaces its field.
void apply_settings_patch(UserSettings& settings, const SettingsPatch& patch);

}  // namespace pelio
