/*
 * Assembles the client's description of itself from build-time constants and the embedded tables
 * into one AppContext value. Anonymous-namespace helpers convert fixed declarations and
 * access-list records into owned strings and draw the icon; generate_app_context calls them in
 * sequence. Order matters there: the title and package copy the product name, and the page handler
 * takes its headers from the security section, so those parts are filled first. The page and
 * access callbacks keep references to the asset table and access list, which must outlive them.
 */
#include "shell/app_context.h"

#include <cmath>
#include <cstdlib>

#include "assets/access_list.h"
#include "assets/asset_table.h"
#include "pelio/app_declarations.h"
#include "pelio/build_settings.h"
#include "shell/web_assets.h"

namespace pelio {
namespace {

// The product emblem on a dark navy field with softened corners: a light ring.
std::array<std::uint8_t, default_window_icon_size * default_window_icon_size * 4> emblem_icon() {
  std::array<std::uint8_t, default_window_icon_size * default_window_icon_size * 4> pixels{};
  constexpr int n = default_window_icon_size;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Four bytes a pixel, row by row: x = 1, y = 2 starts at (2 * 16 + 1) * 4 = 132.
      std::uint8_t* p = &pixels[static_cast<std::size_t>((y * n + x) * 4)];
      const bool corner = (x == 0 || x == n - 1) && (y == 0 || y == n - 1);
      // Distances run from the pixel's centre to the middle of the square, so the ring is
      // symmetric. At n = 16, x = 12, y = 8 gives dx = 4.5, dy = 0.5 and r of about 4.53, inside
      // the ring; x = 8, y = 8 gives about 0.71, plain field.
      const double dx = x + 0.5 - n / 2.0;
      const double dy = y + 0.5 - n / 2.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      const bool ring = r >= 3.5 && r <= 5.5;
      p[0] = ring ? 235 : 0;
      p[1] = ring ? 242 : 9;
      p[2] = ring ? 255 : 66;
      p[3] = corner ? 0 : 255;
    }
  }
  return pixels;
}

// The values of one scope key ("path", "url") in a plugin's scope record.
std::vector<std::string> scope_values(const AccessList& list, const std::string& plugin, const char* key) {
  std::vector<std::string> values;
  auto it = list.plugin_scopes.find(plugin);
  if (it == list.plugin_scopes.end()) return values;
  for (const auto& value : it->second.allow) {
    // The object and key tests come before the lookup because indexing a const JSON value with a
    // missing key is undefined. Entries without a text under this key are skipped; the rest keep
    // their order, duplicates included.
    if (value.is_object() && value.contains(key) && value[key].is_string()) values.push_back(value[key].get<std::string>());
  }
  return values;
}

template <std::size_t N>
std::vector<std::string> texts(const std::array<std::string_view, N>& items) {
  return {items.begin(), items.end()};
}

std::optional<std::string> declared(std::string_view text) {
  // Empty text becomes "not declared", so page_response_headers leaves the policy header out
  // instead of sending a blank one.
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// The shell scope's entries that name a side program: {"name", "cmd", "sidecar": true,
// "args": true or a list of fixed texts}. Anything else admits nothing.
std::vector<ShellCommandScope> shell_commands(const AccessList& list) {
  std::vector<ShellCommandScope> commands;
  auto it = list.plugin_scopes.find("shell");
  if (it == list.plugin_scopes.end()) return commands;
  for (const auto& value : it->second.allow) {
    if (!value.is_object() || !value.contains("name") || !value["name"].is_string() || !value.contains("cmd") ||
        !value["cmd"].is_string() || value.value("sidecar", false) != true) {
      continue;
    }
    ShellCommandScope entry{value["name"].get<std::string>(), value["cmd"].get<std::string>(), false, {}};
    // A missing "args" counts as false: the command is admitted with any_args off and an empty
    // argument list.
    const Json args = value.value("args", Json(false));
    if (args.is_boolean()) {
      entry.any_args = args.get<bool>();
    } else if (args.is_array()) {
      // One non-text argument drops the whole entry: ["run", {...}] must not be admitted as a
      // command that takes just "run".
      bool fixed = true;
      for (const auto& arg : args) {
        if (!arg.is_string()) fixed = false;
        if (arg.is_string()) entry.args.push_back(arg.get<std::string>());
      }
      if (!fixed) continue;  // patterns for arguments are not admitted
    }
    commands.push_back(std::move(entry));
  }
  return commands;
}

}  // namespace

HeaderList page_response_headers(const SecurityDeclaration& security) {
  HeaderList headers;
  if (security.content_security_policy) headers.emplace_back("Content-Security-Policy", *security.content_security_policy);
  headers.insert(headers.end(), security.headers.begin(), security.headers.end());
  return headers;
}

const WindowDeclaration* AppContext::window(std::string_view label) const {
  for (const auto& declaration : windows) {
    // The first match wins. The pointer refers into `windows`, so it dangles once that vector
    // reallocates or the context is gone.
    if (declaration.label == label) return &declaration;
  }
  return nullptr;
}

AppContext generate_app_context(FirstScreenMark first_screen) {
  AppContext context;
  context.product_name = std::string(build_settings::product_name);
  context.version = std::string(build_settings::app_version);
  context.identifier = std::string(build_settings::app_identifier);

  WindowDeclaration main;
  main.title = context.product_name;
  // A window smaller than a phone's screen holds nothing of the compact frame but its title bar
  // and bottom navigation: at the zoom's floor these 360x400 are a narrow phone's 423x470 page
  // pixels, room for every compact screen to scroll between them.
  main.min_width = 360.0;
  main.min_height = 400.0;
  // The vector stores a copy, so later changes to `main` would not reach the context.
  context.windows.push_back(main);

  namespace declared_by = app_declarations;
  context.security.content_security_policy = declared(declared_by::content_security_policy);
  context.security.dev_content_security_policy = declared(declared_by::dev_content_security_policy);
  context.security.freeze_prototype = declared_by::freeze_prototype;
  context.security.capabilities = texts(declared_by::capabilities);
  for (const std::string& header : texts(declared_by::page_headers)) {
    // The first colon splits, so a value may hold more of them: "X-Test: a:b" gives "X-Test" and
    // "a:b".
    const auto colon = header.find(':');
    if (colon == std::string::npos) std::abort();  // a build fault: the declaration is fixed
    // With nothing but spaces after the colon this is npos, which substr would throw on; such a
    // header gets an empty value.
    const auto value = header.find_first_not_of(' ', colon + 1);
    context.security.headers.emplace_back(header.substr(0, colon),
                                          value == std::string::npos ? std::string() : header.substr(value));
  }
  context.build = {std::string(declared_by::frontend_dist), std::string(declared_by::dev_url)};
  context.bundle.icons = texts(declared_by::bundle_icons);
  context.bundle.external_binaries = texts(declared_by::external_binaries);
  context.bundle.minimum_macos_version = std::string(declared_by::minimum_macos_version);
  context.bundle.minimum_ios_version = std::string(declared_by::minimum_ios_version);

  const AssetTable& table = embedded_asset_table();
  // The headers are computed once, here, and copied into each answer; changing context.security
  // afterwards does not alter what the pages send.
  context.pages = [&table, first_screen = std::move(first_screen), headers = isolating_pages(page_response_headers(context.security))](
                      std::string_view path, std::string_view origin) -> std::expected<PageResponse, std::string> {
    auto answer = resolve_asset_request(table, path, origin, first_screen);
    if (!answer) return std::unexpected(answer.error());
    return PageResponse{std::move(answer->body), std::string(answer->content_type), std::move(answer->allow_origin),
                        headers};
  };

  const AccessList& list = app_access_list();
  // A factory: each front door passes its own origin test and gets a check over the same shared
  // list.
  context.access = [&list](OwnOriginTest is_own_origin) { return access_list_check(list, std::move(is_own_origin)); };
  // A plugin without a scope record still gets its key here, with an empty list.
  context.plugin_scopes["fs"] = scope_values(list, "fs", "path");
  context.plugin_scopes["opener"] = scope_values(list, "opener", "url");
  context.shell_commands = shell_commands(list);

  context.default_window_icon = emblem_icon();
  context.package = {context.product_name, context.version, "Pelio Team", "Pelio - 全平台高性能 VPN 客户端"};
  return context;
}

}  // namespace pelio
