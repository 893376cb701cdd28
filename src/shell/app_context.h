#pragma once
// What the client declares about itself before the first window exists: its identity, its one
// window "main", the embedded pages and the access list of the pages. Built once, on a thread
// of its own, and never changed afterwards.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "assets/first_screen.h"
#include "shell/access.h"

namespace pelio {

struct WindowDeclaration {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  bool drag_drop_enabled = true;
  bool center = false;
  double width = 800.0;
  double height = 600.0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = false;  // the pages draw their own title bar
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool shadow = false;
  bool incognito = false;  // the web view keeps its storage between runs
  bool zoom_hotkeys_enabled = false;
  bool javascript_disabled = false;
};

// One answer of the page protocol.
struct PageResponse {
  std::string body;
  std::string content_type;
  std::string allow_origin;
};
using PageProtocol =
    std::function<std::expected<PageResponse, std::string>(std::string_view request_path, std::string_view origin)>;

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

inline constexpr int default_window_icon_size = 16;

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDeclaration> windows;
  PageProtocol pages;
  // The access decision for a front door whose own pages have the origins `is_own_origin` admits.
  std::function<AccessCheck(OwnOriginTest is_own_origin)> access;
  // The argument scopes of the plugins that check them ("fs": path patterns, "opener": URL
  // patterns).
  std::map<std::string, std::vector<std::string>> plugin_scopes;
  // 16 x 16 RGBA, rows from the top.
  std::array<std::uint8_t, default_window_icon_size * default_window_icon_size * 4> default_window_icon{};
  PackageInfo package;

  const WindowDeclaration* window(std::string_view label) const;
};

// `first_screen` marks the entry document the window loads (see FirstScreenMark); none leaves it
// as built.
AppContext generate_app_context(FirstScreenMark first_screen = {});

}  // namespace pelio
