#include "shell/web_assets.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <brotli/encode.h>

#include "assets/asset_table.h"

namespace pelio {
namespace {

std::optional<std::string> brotli_compress(std::string_view plain, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  if (out.empty() || BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                                           reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                           reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

class TableAssets final : public WebAssetSource {
 public:
  TableAssets(const AssetTable& table, FirstScreenMark first_screen)
      : table_(table), first_screen_(std::move(first_screen)) {}

  std::optional<WebAsset> resolve(std::string_view request_path) const override { return resolve_with(request_path, true); }
  std::optional<WebAsset> resolve_unmarked(std::string_view request_path) const override {
    return resolve_with(request_path, false);
  }

 private:
  std::optional<WebAsset> resolve_with(std::string_view request_path, bool marked) const {
    const AssetEntry* found = nullptr;
    auto key = first_present_asset_key(request_path, [&](const std::string& candidate) {
      found = find_asset_entry(table_, candidate);
      return found != nullptr;
    });
    if (!key) return std::nullopt;
    // A browser asks for the icon on its own; the entry page in its place is 49 KB of markup it
    // cannot show.
    if (is_entry_page(*key) && asset_request_key(request_path) == "/favicon.ico") return std::nullopt;
    if (marked && first_screen_ && is_entry_page(*key)) {
      const std::string layout = first_screen_();
      if (!layout.empty()) {
        if (auto marked = marked_document(found->data, layout)) {
          return WebAsset{std::string(asset_content_type(*key)), std::move(*marked), true};
        }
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

  // The entry document marked for `layout`, brotli-compressed once and kept: the document holds
  // the form in ten languages (49 KB, 9 KB compressed), and compressed anew for every request it
  // held the first byte back ~35 ms. The marks are few (one per layout), so the cache stays small.
  std::optional<std::string> marked_document(std::string_view stored, const std::string& layout) const {
    std::lock_guard lock(marked_mutex_);
    if (const auto kept = marked_.find(layout); kept != marked_.end()) return kept->second;
    auto plain = brotli_decompress(stored);
    if (!plain) return std::nullopt;
    auto compressed = brotli_compress(mark_first_screen(std::move(*plain), layout), marked_quality);
    if (!compressed) return std::nullopt;
    if (marked_.size() < max_marked) marked_.emplace(layout, *compressed);
    return compressed;
  }

  static constexpr int marked_quality = 9;
  static constexpr std::size_t max_marked = 8;
  const AssetTable& table_;
  FirstScreenMark first_screen_;
  mutable std::mutex marked_mutex_;
  mutable std::map<std::string, std::string, std::less<>> marked_;
};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

constexpr std::string_view no_ancestors = "frame-ancestors 'none'";

// `policy` without its frame-ancestors directives (a browser heeds only the first of them), with
// the refusal last.
std::string policy_refusing_framing(std::string_view policy) {
  std::string out;
  while (!policy.empty()) {
    const auto end = policy.find(';');
    const std::string_view directive = trimmed(policy.substr(0, end));
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
    const std::string_view name = directive.substr(0, directive.find_first_of(" \t"));
    if (directive.empty() || same_name(name, "frame-ancestors")) continue;
    out.append(directive).append("; ");
  }
  return out.append(no_ancestors);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> refusing_framing(std::vector<std::pair<std::string, std::string>> declared) {
  std::erase_if(declared, [](const auto& header) { return same_name(header.first, "X-Frame-Options"); });
  bool has_policy = false;
  for (auto& [name, value] : declared) {
    if (!same_name(name, "Content-Security-Policy")) continue;
    value = policy_refusing_framing(value);
    has_policy = true;
  }
  if (!has_policy) declared.emplace_back("Content-Security-Policy", std::string(no_ancestors));
  declared.emplace_back("X-Frame-Options", "DENY");
  return declared;
}

std::vector<std::pair<std::string, std::string>> isolating_pages(std::vector<std::pair<std::string, std::string>> declared) {
  auto headers = refusing_framing(std::move(declared));
  std::erase_if(headers, [](const auto& header) { return same_name(header.first, "Cross-Origin-Opener-Policy"); });
  headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
  return headers;
}

std::shared_ptr<WebAssetSource> table_web_assets(const AssetTable& table, FirstScreenMark first_screen) {
  return std::make_shared<TableAssets>(table, std::move(first_screen));
}

}  // namespace pelio
