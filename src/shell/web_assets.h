#pragma once
// Where the front doors get the web UI's files from. The embedded asset table provides the
// real one; until it is there a small built-in page stands in.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelio {

struct WebAsset {
  std::string content_type;
  std::string body;      // as stored
  bool brotli = false;   // body is brotli-compressed
};

class WebAssetSource {
 public:
  virtual ~WebAssetSource() = default;
  // Resolves a request path (query and fragment included as the page sent them).
  virtual std::optional<WebAsset> resolve(std::string_view request_path) const = 0;
};

// The page served when no web UI has been embedded.
std::shared_ptr<WebAssetSource> placeholder_assets();

}  // namespace pelio
