#include "shell/web_assets.h"

namespace pelio {
namespace {

class PlaceholderAssets final : public WebAssetSource {
 public:
  std::optional<WebAsset> resolve(std::string_view) const override {
    return WebAsset{"text/html", R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Pelio</title></head>
<body style="background:#0b0f19;color:#e5e7eb;font-family:sans-serif">
<div id="root"><p>Pelio</p></div>
</body></html>
)", false};
  }
};

}  // namespace

std::shared_ptr<WebAssetSource> placeholder_assets() { return std::make_shared<PlaceholderAssets>(); }

}  // namespace pelio
