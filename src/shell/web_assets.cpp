#include "shell/web_assets.h"

#include "assets/asset_table.h"

namespace pelio {
namespace {

class TableAssets final : public WebAssetSource {
 public:
  TableAssets(const AssetTable& table, FirstScreenMark first_screen)
      : table_(table), first_screen_(std::move(first_screen)) {}

  std::optional<WebAsset> resolve(std::string_view request_path) const override {
    const AssetEntry* found = nullptr;
    auto key = first_present_asset_key(request_path, [&](const std::string& candidate) {
      found = find_asset_entry(table_, candidate);
      return found != nullptr;
    });
    if (!key) return std::nullopt;
    // A browser asks for the icon on its own; the entry page in its place is 49 KB of markup it
    // cannot show.
    if (is_entry_page(*key) && asset_request_key(request_path) == "/favicon.ico") return std::nullopt;
    if (first_screen_ && is_entry_page(*key)) {
      const std::string layout = first_screen_();
      if (!layout.empty()) {
        // A few kilobytes, once per page load: marked in plain form rather than compressed again.
        if (auto plain = brotli_decompress(found->data)) {
          return WebAsset{std::string(asset_content_type(*key)), mark_first_screen(std::move(*plain), layout), false};
        }
      }
    }
    // Only a hashed file asked for by its own name: a path that fell back to the entry page is
    // the page, which must be asked for again on every visit.
    const bool hashed = key->starts_with("/assets/") && asset_request_key(request_path) == *key;
    return WebAsset{std::string(asset_content_type(*key)), std::string(found->data), true, hashed};
  }

 private:
  const AssetTable& table_;
  FirstScreenMark first_screen_;
};

}  // namespace

std::shared_ptr<WebAssetSource> table_web_assets(const AssetTable& table, FirstScreenMark first_screen) {
  return std::make_shared<TableAssets>(table, std::move(first_screen));
}

}  // namespace pelio
