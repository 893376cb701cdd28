#pragma once
// What the client declares about itself before the first window exists: its identity, its one
// window "main", its security, build and bundle declarations, the embedded pages and the access
// list of the pages. Built once, on a thread of its own, and never changed afterwards.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/first_screen.h"
#include "lib/command.h"
#include "shell/access.h"
#include "shell/plugin_scopes.h"

namespace pelio {

struct WindowDeclaration {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  bool drag_drop_enabled = true;
  bool center = false;
  double width = 800.0;
  double height = 600.0;
  // The smallest inner size the window takes, logical pixels; 0 sets no limit.
  double min_width = 0.0;
  double min_height = 0.0;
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

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One answer of the page protocol.
struct PageResponse {
  std::string body;
  std::string content_type;
  std::string allow_origin;
  HeaderList headers;  // what the security declaration adds to every page answer, framing refused
};

// How the pages are guarded. The client declares none of it: no content-security policy, no
// prototype freezing, no capability named here (the access list holds the one capability), no
// extra headers.
struct SecurityDeclaration {
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  bool freeze_prototype = false;
  std::vector<std::string> capabilities;
  HeaderList headers;
};

// The headers the declaration gives every page answer: the policy when one is declared, then the
// extra headers. Both front doors (the window and the loopback bridge) add exactly these, with
// framing refused and openers severed (isolating_pages in shell/web_assets.h).
HeaderList page_response_headers(const SecurityDeclaration& security);

struct BuildDeclaration {
  std::string frontend_dist;  // the folder whose files are the embedded pages
  std::string dev_url;        // a development web server's address, for a build that loads from one
};

struct BundleDeclaration {
  std::vector<std::string> icons;
  // Shipped beside the program's executable, in this order: the proxy core, the helper service.
  std::vector<std::string> external_binaries;
  std::string minimum_macos_version;
  std::string minimum_ios_version;
  std::optional<std::string> publisher;
  std::optional<std::string> homepage;
  std::optional<std::string> copyright;
  std::optional<std::string> license;
  std::optional<std::string> category;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  std::vector<std::string> resources;
  std::vector<std::string> file_associations;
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
  SecurityDeclaration security;
  BuildDeclaration build;
  BundleDeclaration bundle;
  // Per-plugin settings: none; every plugin is configured in code.
  std::map<std::string, Json> plugin_settings;
  PageProtocol pages;
  // The access decision for a front door whose own pages have the origins `is_own_origin` admits.
  std::function<AccessCheck(OwnOriginTest is_own_origin)> access;
  // The argument scopes of the plugins that check them ("fs": path patterns, "opener": URL
  // patterns).
  std::map<std::string, std::vector<std::string>> plugin_scopes;
  // The shell plugin's scope: the side-program commands the access list admits (none).
  std::vector<ShellCommandScope> shell_commands;
  // 16 x 16 RGBA, rows from the top.
  std::array<std::uint8_t, default_window_icon_size * default_window_icon_size * 4> default_window_icon{};
  PackageInfo package;

  const WindowDeclaration* window(std::string_view label) const;
};

// `first_screen` marks the entry document the window loads (see FirstScreenMark); none leaves it
// as built.
AppContext generate_app_context(FirstScreenMark first_screen = {});

}  // namespace pelio
