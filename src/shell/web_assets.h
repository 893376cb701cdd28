#pragma once
// Where the front doors get the web UI's files from: the asset table embedded in the program.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/first_screen.h"

namespace pelio {

struct AssetTable;

struct WebAsset {
  std::string content_type;
  std::string body;      // as stored
  bool brotli = false;   // body is brotli-compressed
  // The file is named by its content (the build's hashed files under /assets/): a browser may
  // keep it for good, since another content comes under another name.
  bool immutable = false;
};

class WebAssetSource {
 public:
  virtual ~WebAssetSource() = default;
  // Resolves a request path (query and fragment included as the page sent them).
  virtual std::optional<WebAsset> resolve(std::string_view request_path) const = 0;
  // The same without what the entry document may tell of the account (its first-screen mark, which
  // says whether someone is signed in), for a request that has not shown the bridge's token.
  virtual std::optional<WebAsset> resolve_unmarked(std::string_view request_path) const { return resolve(request_path); }
};

// The headers of an answer that carries a page file or a fallback: `declared` (the application's
// page headers) with framing refused. A page of any other origin, another port of 127.0.0.1
// among them, could otherwise show ours in a near-transparent frame that still holds the tab's
// token, and the user's clicks on it would land on our buttons; the pages themselves frame none
// of their own files. A declared policy gets the directive in place of any frame-ancestors of
// its own, rather than a second policy beside it; a declared X-Frame-Options gives way to DENY.
std::vector<std::pair<std::string, std::string>> refusing_framing(std::vector<std::pair<std::string, std::string>> declared);

// What both front doors add to every page answer: `declared` with framing refused, and with
// `Cross-Origin-Opener-Policy: same-origin` in place of any declared one. A page of another origin
// that opens ours in a window of its own (window.open) then holds no handle on it: it can neither
// navigate nor script that window, and ours sees no opener.
std::vector<std::pair<std::string, std::string>> isolating_pages(std::vector<std::pair<std::string, std::string>> declared);

// Serves an asset table: a request resolves with the table's fallbacks (an unknown path gets the
// entry page, but "/favicon.ico" the table does not hold is not found) to the stored brotli stream, which a client that speaks brotli takes as it is. The
// entry document, when `first_screen` names a layout, is served plain with that mark.
std::shared_ptr<WebAssetSource> table_web_assets(const AssetTable& table, FirstScreenMark first_screen = {});

}  // namespace pelio
