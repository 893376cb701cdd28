#include "shell/web_assets.h"

#include "assets/asset_table.h"

namespace pelio {
namespace {

class TableAssets final : public WebAssetSource {
 public:
  explicit TableAssets(const AssetTable& table) : table_(table) {}

  std::optional<WebAsset> resolve(std::string_view request_path) const override {
    const AssetEntry* found = nullptr;
    auto key = first_present_asset_key(request_path, [&](const std::string& candidate) {
      found = find_asset_entry(table_, candidate);
      return found != nullptr;
    });
    if (!key) return std::nullopt;
    return WebAsset{std::string(asset_content_type(*key)), std::string(found->data), true};
  }

 private:
  const AssetTable& table_;
};

}  // namespace

std::shared_ptr<WebAssetSource> table_web_assets(const AssetTable& table) { return std::make_shared<TableAssets>(table); }

}  // namespace pelio
