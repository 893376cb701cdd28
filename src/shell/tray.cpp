/*
 * Describes the tray icon and its menu, hands the description to the backend, and wires the
 * backend's menu and icon callbacks to the handlers that act on the host.
 */
#include "shell/tray.h"

#include "pelio/build_settings.h"
#include "shell/window_events.h"
#include "utils/log.h"

namespace pelio {
namespace {
constexpr std::string_view log_target = "pelio_lib::tray";
}

std::expected<void, std::string> init_tray(TrayBackend& backend, ShellHost& host,
                                           std::span<const std::uint8_t> icon_png) {
  log_info(log_target, "Initializing system tray...");
  TrayIconSpec icon;
  icon.id = "main";
  icon.png = icon_png;
  icon.tooltip = build_settings::tray_tooltip_text.assemble();  // assembled here from its pieces
  icon.menu = {
      {std::string(tray_show_window_id), "显示窗口", false},
      {{}, {}, true},
      {std::string(tray_quit_id), "退出", false},
  };
  icon.menu_on_left_click = false;
  // Both callbacks hold the host by reference and can run long after this function returns, so the
  // host has to outlive the icon.
  auto created = backend.create(
      icon, [&host](std::string_view id) { on_tray_menu_event(host, id); },
      [&host](const TrayIconEvent& event) { on_tray_icon_event(host, event); });
  if (!created) return created;
  log_info(log_target, "System tray initialized successfully");
  return {};
}

}  // namespace pelio
