/*
 * Looks up embedded pages by perfect hash, unpacks them and answers page requests from them.
 * resolve_asset_request turns the request path into a key, tries that key and its fallbacks until
 * one unpacks, then builds the response around the body that was found. The entry page may also
 * get a first-screen attribute before it is returned. The functions keep no state of their own and
 * only read the table; each hit is decompressed afresh into a string the caller owns.
 */
#include "assets/asset_table.h"

#include <brotli/decode.h>

#include "utils/log.h"
#include "utils/utf8.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::assets";
constexpr std::string_view entry_page = "/index.html";
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hex digits become that byte; a "%" without them stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound needs two characters after the percent sign, so a text ending in %4 is copied as
    // it stands; %2F becomes 2 * 16 + 15 = 47, a slash.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}


}  // namespace

const AssetEntry* find_asset_entry(const AssetTable& table, std::string_view key) {
  // Both counts serve as divisors in the slot computation, so empty tables must stop here.
  if (table.entries.empty() || table.displacements.empty()) return nullptr;
  const KeyHashes hashes = hash_asset_key(key, table.hash_key);
  const std::uint32_t slot =
      asset_key_slot(hashes, table.displacements, static_cast<std::uint32_t>(table.entries.size()));
  const AssetEntry& entry = table.entries[slot];
  // A perfect hash gives a slot for absent keys too, so the stored key has to be compared.
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::string> brotli_decompress(std::string_view stream) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return std::nullopt;
  std::string out;
  // The unpacked size is not known, so the buffer starts at the packed size, but at least 64
  // bytes, which keeps the doubling below from sticking at zero.
  out.resize(std::max<std::size_t>(stream.size(), 64));
  std::size_t written = 0;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t available_in = stream.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (written == out.size()) out.resize(out.size() * 2);
    // Recomputed on every pass, because growing the buffer may move it.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    std::size_t available_out = out.size() - written;
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
  }
  BrotliDecoderDestroyInstance(decoder);
  // Trailing bytes after the end of the stream count as damage, as does a stream cut short.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<std::string> find_asset(const AssetTable& table, std::string_view key) {
  const AssetEntry* entry = find_asset_entry(table, key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(entry->data);
}

std::span<const ScriptDigest> script_digests(const AssetTable& table, std::string_view) {
  return table.script_digests;
}

std::string asset_request_key(std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  // Decoding comes before the split, so an encoded %2F separates parts just like a plain slash.
  std::string decoded = utf8_lossy(percent_decode(path));
  // The first character is dropped as the leading slash, so paths are expected to begin with one.
  // A bare / has become empty by now and names index.html.
  std::string_view rest = decoded.empty() ? std::string_view("index.html") : std::string_view(decoded).substr(1);
  std::string key;
  while (true) {
    const std::size_t end = rest.find_first_of("/\\");
    const std::string_view part = rest.substr(0, end);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return key.empty() ? std::string("/") : key;
}

std::vector<std::string> asset_key_fallbacks(std::string_view key) {
  return {std::string(key), std::string(key) + ".html", std::string(key) + "/index.html", std::string(entry_page)};
}

void log_asset_fallback(std::string_view missed_key, std::string_view next_key) {
  log_debug(log_target, "Asset not found, trying fallback", {{"key", missed_key}, {"fallback", next_key}});
}

std::string_view asset_content_type(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  const std::size_t dot = key.rfind('.');
  // A dot before the last slash belongs to a folder name: /v1.2/readme has no extension and gets
  // the octet-stream type.
  const std::string_view ext =
      dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) ? "" : key.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  return "application/octet-stream";
}

bool is_entry_page(std::string_view key) { return key == entry_page; }

std::string mark_first_screen(std::string document, std::string_view layout) {
  if (layout.empty() || layout.size() > 32) return document;
  for (const char c : layout) {
    if (c < 'a' || c > 'z') return document;
  }
  // The first "<html" that starts an element (followed by a blank or ">"), not "<html-..." or text.
  std::size_t at = 0;
  while ((at = document.find("<html", at)) != std::string::npos) {
    const std::size_t after = at + 5;
    if (after < document.size() && (document[after] == '>' || document[after] == ' ' || document[after] == '\n' ||
                                    document[after] == '\t' || document[after] == '\r')) {
      document.insert(after, " data-first-screen=\"" + std::string(layout) + "\"");
      return document;
    }
    at = after;
  }
  return document;
}

std::expected<AssetResponse, std::string> resolve_asset_request(const AssetTable& table, std::string_view request_path,
                                                                 std::string_view requesting_origin,
                                                                 const FirstScreenMark& first_screen) {
  std::optional<std::string> body;
  auto key = first_present_asset_key(request_path, [&](const std::string& candidate) {
    // A miss resets body and a hit ends the search, so body holds the content of the returned key.
    // An entry whose data does not unpack counts as a miss and moves on to the next fallback.
    body = find_asset(table, candidate);
    return body.has_value();
  });
  if (!key) return std::unexpected("asset not found: " + std::string(request_path));
  AssetResponse response;
  // Taken before the key is moved away; the view points at a literal, so it stays valid.
  response.content_type = asset_content_type(*key);
  response.key = std::move(*key);
  // first_screen is called only for the entry page and only when set, since calling an empty
  // function would throw.
  response.body = first_screen && is_entry_page(response.key) ? mark_first_screen(std::move(*body), first_screen())
                                                               : std::move(*body);
  response.allow_origin = std::string(requesting_origin);
  return response;
}

}  // namespace pelio
