#pragma once
// The tray icon: one per process, with a two-entry menu. The desktop builds it through a
// TrayBackend (the system's status-notifier icon); tests use a backend that records the
// icon and sends events by hand.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelio {

class ShellHost;

inline constexpr std::string_view tray_show_window_id = "show_window";
inline constexpr std::string_view tray_quit_id = "quit";

struct TrayMenuEntry {
  std::string id;     // empty for a separator
  std::string label;  // empty for a separator
  bool separator = false;
};

struct TrayIconSpec {
  std::string id;
  std::span<const std::uint8_t> png;  // the icon image, PNG-encoded
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  bool menu_on_left_click = false;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

using TrayMenuHandler = std::function<void(std::string_view id)>;
using TrayIconHandler = std::function<void(const TrayIconEvent&)>;

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Builds and keeps the icon. A PNG that does not decode is a defect of the build: the
  // backend stops the program with "Failed to load tray icon". Other failures are returned.
  virtual std::expected<void, std::string> create(const TrayIconSpec& icon, TrayMenuHandler on_menu,
                                                  TrayIconHandler on_icon) = 0;
};

// The tray of this client: the entries show_window ("显示窗口"), a separator and quit ("退出"),
// the menu on the right button only, the build's tooltip text; menu and icon events go to the
// handlers of window_events.h.
std::expected<void, std::string> init_tray(TrayBackend& backend, ShellHost& host,
                                           std::span<const std::uint8_t> icon_png);

}  // namespace pelio
