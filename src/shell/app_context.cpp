#include "shell/app_context.h"

#include <cmath>

#include "assets/access_list.h"
#include "assets/asset_table.h"
#include "pelio/build_settings.h"

namespace pelio {
namespace {

// The product emblem on a dark navy field with softened corners: a light ring.
std::array<std::uint8_t, default_window_icon_size * default_window_icon_size * 4> emblem_icon() {
  std::array<std::uint8_t, default_window_icon_size * default_window_icon_size * 4> pixels{};
  constexpr int n = default_window_icon_size;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      std::uint8_t* p = &pixels[static_cast<std::size_t>((y * n + x) * 4)];
      const bool corner = (x == 0 || x == n - 1) && (y == 0 || y == n - 1);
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
    if (value.is_object() && value.contains(key) && value[key].is_string()) values.push_back(value[key].get<std::string>());
  }
  return values;
}

}  // namespace

const WindowDeclaration* AppContext::window(std::string_view label) const {
  for (const auto& declaration : windows) {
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
  context.windows.push_back(main);

  const AssetTable& table = embedded_asset_table();
  context.pages = [&table, first_screen = std::move(first_screen)](
                      std::string_view path, std::string_view origin) -> std::expected<PageResponse, std::string> {
    auto answer = resolve_asset_request(table, path, origin, first_screen);
    if (!answer) return std::unexpected(answer.error());
    return PageResponse{std::move(answer->body), std::string(answer->content_type), std::move(answer->allow_origin)};
  };

  const AccessList& list = app_access_list();
  context.access = [&list](OwnOriginTest is_own_origin) { return access_list_check(list, std::move(is_own_origin)); };
  context.plugin_scopes["fs"] = scope_values(list, "fs", "path");
  context.plugin_scopes["opener"] = scope_values(list, "opener", "url");

  context.default_window_icon = emblem_icon();
  context.package = {context.product_name, context.version, "Pelio Team", "Pelio - 全平台高性能 VPN 客户端"};
  return context;
}

}  // namespace pelio
