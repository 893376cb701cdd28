#pragma once
// The web UI compiled into the program: every file of the built pages under its absolute path
// ("/index.html", "/flags/de.svg"), each one brotli stream, placed by a perfect hash. The table is
// read-only data from process start to exit; any number of threads may look up at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/first_screen.h"
#include "assets/perfect_hash.h"

namespace pelio {

struct AssetEntry {
  std::string_view key;   // "/" + the file's path below the pages' folder
  std::string_view data;  // one complete brotli stream of the file
};

struct ScriptDigest {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string_view text;  // "'sha256-" + Base64 of the SHA-256 of the plain file + "'"
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // in slot order
  std::span<const Displacement> displacements;
  std::uint64_t hash_key = 0;
  std::span<const ScriptDigest> script_digests;  // one per script file, by file name ignoring case
};

// The pages this program was built with (generated from the built web UI, or the placeholder
// page when the build had none).
const AssetTable& embedded_asset_table();

// The entry stored under exactly this key, or nullptr.
const AssetEntry* find_asset_entry(const AssetTable& table, std::string_view key);

// The file's bytes, decompressed into a new buffer; nothing when the key is absent or its data
// does not decompress.
std::optional<std::string> find_asset(const AssetTable& table, std::string_view key);

// Decompresses one brotli stream; nothing when it is damaged or incomplete.
std::optional<std::string> brotli_decompress(std::string_view stream);

// The digests the pages' content-security policy would name for a page. No page carries inline
// scripts, so every page gets the digests of the script files alone.
std::span<const ScriptDigest> script_digests(const AssetTable& table, std::string_view page_key);

// The key a request path (query and fragment included) names before any fallback: query and
// fragment dropped, one trailing "/" removed, percent-decoded, split on "/" and "\" with empty
// and "." parts dropped. ".." parts are kept as they are: they only ever form keys that the
// table does not hold, and the table is the only thing ever served.
std::string asset_request_key(std::string_view request_path);

// The keys tried for a request key, in order: the key, + ".html", + "/index.html", "/index.html".
std::vector<std::string> asset_key_fallbacks(std::string_view key);

// The key actually served for a request: the first fallback that `present` accepts. Each miss
// is logged at debug level.
template <typename Present>
std::optional<std::string> first_present_asset_key(std::string_view request_path, Present&& present);

// "text/html" for .html, "text/javascript" for .js, ... by the key's extension.
std::string_view asset_content_type(std::string_view key);

struct AssetResponse {
  std::string key;  // the key served after the fallbacks
  std::string body;  // decompressed
  std::string_view content_type;
  std::string allow_origin;  // Access-Control-Allow-Origin: the requesting page's origin
};

// The entry document with `data-first-screen="<layout>"` on its <html> element, which its style
// sheet keys the pre-rendered form on. Unchanged when the layout is empty, is not a plain
// lower-case word (it lands in markup) or the document has no <html> element.
std::string mark_first_screen(std::string document, std::string_view layout);

// The page protocol: answers a request of the pages under the application's origin. Fails with
// "asset not found: " + path only when even "/index.html" is missing. The entry document is
// marked with `first_screen`'s answer when one is given.
std::expected<AssetResponse, std::string> resolve_asset_request(const AssetTable& table, std::string_view request_path,
                                                                 std::string_view requesting_origin,
                                                                 const FirstScreenMark& first_screen = {});

// True for the key of the entry document ("/index.html").
bool is_entry_page(std::string_view key);

// Logs one missed key and the fallback tried next.
void log_asset_fallback(std::string_view missed_key, std::string_view next_key);

template <typename Present>
std::optional<std::string> first_present_asset_key(std::string_view request_path, Present&& present) {
  const std::vector<std::string> keys = asset_key_fallbacks(asset_request_key(request_path));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (present(keys[i])) return keys[i];
    if (i + 1 < keys.size()) log_asset_fallback(keys[i], keys[i + 1]);
  }
  return std::nullopt;
}

}  // namespace pelio
