// The generated asset table (the fixture pages run through pelio-asset-gen at build time, and
// the program's own table) and the page protocol's serving rules.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "assets/asset_table.h"
#include "assets/siphash.h"

namespace pelio {

// Checks the asset tables from the stored bytes up to the finished response: first the hash layout
// and the compressed data, then how a request path becomes a key, and last the response with its
// fallbacks and the optional first-screen mark. Most expectations come from the fixture folder,
// read from disk at run time, so the folder must still hold what the table was generated from.
// This function is declared outside the unnamed namespace because inside it the name would mean a
// different function, local to this file, and would not link to the generated one.
const AssetTable& fixture_asset_table();

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string rather than an error, so it shows up later as a mismatch.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the fixture folder by key.
std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> files;
  const fs::path root = PELIO_FIXTURE_PAGES;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    // Keys are relative to the root, with forward slashes and one in front: flags/de.svg below the
    // root becomes "/flags/de.svg".
    if (item.is_regular_file()) files["/" + fs::relative(item.path(), root).generic_string()] = read_file(item.path());
  }
  return files;
}

// The slot of a key computed straight from the table's rule, apart from the library's lookup.
std::size_t slot_by_rule(const AssetTable& table, std::string_view key) {
  const SipHash128 h = siphash13_128(0, table.hash_key, key);
  // The upper half of `h1` picks the displacement pair, while the lower halves of `h1` and `h2` go
  // into the sum.
  const auto g = static_cast<std::uint32_t>(h.h1 >> 32);
  const auto f1 = static_cast<std::uint32_t>(h.h1);
  const auto f2 = static_cast<std::uint32_t>(h.h2);
  const Displacement& d = table.displacements[g % table.displacements.size()];
  // The sum is cut to 32 bits before the remainder is taken; a wider type would give other slots
  // once it overflows. With d = {2, 3}, f1 = 10 and f2 = 4 it is 3 + 20 + 4 = 27, which is slot 7
  // in a table of 20 entries.
  const std::uint32_t sum = d[1] + f1 * d[0] + f2;
  return sum % table.entries.size();
}

void expect_sound_table(const AssetTable& table) {
  // An empty table would pass the loop below without checking anything. A failed ASSERT leaves
  // just this helper, and the calling test goes on.
  ASSERT_FALSE(table.entries.empty());
  // One displacement pair for every five entries, rounded up: 10 entries need (10 + 4) / 5 = 2 and
  // 11 need 3.
  EXPECT_EQ(table.displacements.size(), (table.entries.size() + 4) / 5);
  for (std::size_t slot = 0; slot < table.entries.size(); ++slot) {
    const AssetEntry& entry = table.entries[slot];
    EXPECT_EQ(slot_by_rule(table, entry.key), slot) << entry.key;
    // Compares addresses, so the lookup has to return this very entry and not merely one with an
    // equal key.
    EXPECT_EQ(find_asset_entry(table, entry.key), &entry) << entry.key;
    EXPECT_TRUE(find_asset(table, entry.key).has_value()) << entry.key;
    // In the program's data each key is followed directly by its compressed data.
    EXPECT_EQ(entry.key.data() + entry.key.size(), entry.data.data()) << entry.key;
  }
}

TEST(AssetTable, EveryFixtureFileRoundTripsByteForByte) {
  const AssetTable& table = fixture_asset_table();
  const auto files = fixture_files();
  // Equal counts, together with the lookup of every file below, leave no room for an entry that
  // has no file.
  ASSERT_EQ(table.entries.size(), files.size());
  expect_sound_table(table);
  for (const auto& [key, bytes] : files) {
    const auto found = find_asset(table, key);
    ASSERT_TRUE(found.has_value()) << key;
    EXPECT_EQ(*found, bytes) << key;
    EXPECT_NE(find_asset_entry(table, key)->data, bytes) << key << " is stored compressed";
  }
}

// The table itself knows no fallback: "/" finds nothing here, although a request for "/" is served
// the entry page. The last key has 12 characters, because the `sv` literal keeps the embedded
// zero; a lookup that stopped at the zero would wrongly find "/index.html".
TEST(AssetTable, KeysAreExactAndCaseSensitive) {
  const AssetTable& table = fixture_asset_table();
  using namespace std::string_view_literals;
  for (std::string_view key : {"/flags/DE.svg"sv, "flags/de.svg"sv, "/flags/de.svg/"sv, "/flags/de"sv, "/"sv, ""sv,
                               "/index.htm"sv, "/index.html\0"sv}) {
    EXPECT_EQ(find_asset_entry(table, key), nullptr) << key;
    EXPECT_FALSE(find_asset(table, key).has_value()) << key;
  }
}

TEST(AssetTable, ScriptDigestsCoverEveryScriptByNameIgnoringCase) {
  const AssetTable& table = fixture_asset_table();
  const auto files = fixture_files();
  std::vector<std::pair<std::string, std::string>> scripts;  // lower-case name, expected digest
  for (const auto& [key, bytes] : files) {
    if (!key.ends_with(".js")) continue;
    unsigned char digest[32];
    unsigned int size = 0;
    // The digest is taken over the file as it is on disk, not over the compressed bytes held in
    // the table.
    ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
    // 32 bytes encode to 44 characters, and `EVP_EncodeBlock` adds a terminating zero, so 45 bytes
    // are written.
    unsigned char base64[64];
    const int length = EVP_EncodeBlock(base64, digest, 32);
    std::string name = key.substr(key.rfind('/') + 1);
    // The parameter is an unsigned char because `tolower` is undefined for negative values other
    // than EOF.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    scripts.emplace_back(name, "'sha256-" + std::string(reinterpret_cast<char*>(base64), length) + "'");
  }
  // Pairs sort by name first and by digest second, which settles the order of scripts that share a
  // file name in different folders.
  std::sort(scripts.begin(), scripts.end());
  const auto digests = script_digests(table, "/index.html");
  // Must stop the test on a difference, since the loop uses one index for both vectors.
  ASSERT_EQ(digests.size(), scripts.size());
  for (std::size_t i = 0; i < digests.size(); ++i) {
    EXPECT_EQ(digests[i].kind, ScriptDigest::Kind::Script);
    // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make
    // 53.
    EXPECT_EQ(digests[i].text.size(), 53u);
    EXPECT_EQ(digests[i].text, scripts[i].second) << scripts[i].first;
  }
  // "App" before "index" before "sun" before "TVApp": case is ignored.
  EXPECT_EQ(scripts.front().first, "app-xy98zw76.js");
  EXPECT_EQ(scripts.back().first, "tvapp-mn10op20.js");
}

// Covers a stream cut short, one with a byte left over after its end, and text that was never
// compressed. Each must give an empty optional, never the part that could be decoded.
TEST(AssetTable, DamagedStreamsGiveNothing) {
  const AssetTable& table = fixture_asset_table();
  const std::string_view stream = find_asset_entry(table, "/index.html")->data;
  EXPECT_TRUE(brotli_decompress(stream).has_value());
  EXPECT_FALSE(brotli_decompress(stream.substr(0, stream.size() - 3)).has_value());
  EXPECT_FALSE(brotli_decompress(std::string(stream) + "x").has_value());
  EXPECT_FALSE(brotli_decompress("not brotli at all").has_value());
}

// The contents of the program's own pages are not compared with files; the layout has to be sound
// and the entry page must hold its root element.
TEST(AssetTable, TheProgramEmbedsAnEntryPage) {
  const AssetTable& table = embedded_asset_table();
  expect_sound_table(table);
  const auto page = find_asset(table, "/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<div id=\"root\""), std::string::npos);
}

// ---- the page protocol ----

TEST(AssetRequestKey, FormsKeysAsTheRulesSay) {
  struct Case {
    const char* request;
    const char* key;
  };
  // The query or fragment is cut off first, at whichever mark comes first. Escapes are decoded
  // before slashes are tidied, so "/docs%2F" loses its final slash just as "/docs//" does. Empty
  // and "." segments vanish, but ".." stays in the key as ordinary text and climbs nowhere. A
  // malformed escape such as "%zz" is kept as written, while decoded bytes that are not valid
  // UTF-8 become U+FFFD; the cut-off sequence E2 82 gives one such character, not two.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/geo/", "/geo"},
      {"/geo", "/geo"},
      {"/assets/index-Ab12Cd34.js?v=2#top", "/assets/index-Ab12Cd34.js"},
      {"/a#frag?not-a-query", "/a"},
      {"/flags/d%65.svg", "/flags/de.svg"},
      {"/flags%2Fde.svg", "/flags/de.svg"},
      {"/flags\\de.svg", "/flags/de.svg"},
      {"/./flags//./de.svg", "/flags/de.svg"},
      {"/geo/../flags/de.svg", "/geo/../flags/de.svg"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/../../etc/passwd"},
      {"/docs//", "/docs"},
      {"/docs%2F", "/docs"},
      {"/100%", "/100%"},
      {"/a%zz", "/a%zz"},
      {"/flags/%FF.svg", "/flags/\xEF\xBF\xBD.svg"},
      {"/%E2%82", "/\xEF\xBF\xBD"},
      {"/caf%C3%A9", "/caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_request_key(c.request), c.key) << c.request;
}

TEST(AssetRequest, ServesTheFixturePagesWithTheirFallbacks) {
  const AssetTable& table = fixture_asset_table();
  const auto files = fixture_files();
  struct Case {
    const char* request;
    const char* served;
    const char* content_type;
  };
  // A folder name leads to its own index page, as "/docs" does, and a path that matches nothing
  // gets the entry page instead of an error. The content type follows the file that is served, so
  // "/no/such/file.js" is answered as text/html.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/geo/", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/index-Ab12Cd34.js?v=2", "/assets/index-Ab12Cd34.js", "text/javascript"},
      {"/assets/index-Ab12Cd34.css", "/assets/index-Ab12Cd34.css", "text/css"},
      {"/geo/countries-110m.json", "/geo/countries-110m.json", "application/json"},
      {"/flags/d%65.svg", "/flags/de.svg", "image/svg+xml"},
      {"/flags/DE.svg", "/index.html", "text/html"},
      {"/app-icon.png", "/app-icon.png", "image/png"},
      {"/no/such/file.js", "/index.html", "text/html"},
      {"/geo/../flags/de.svg", "/index.html", "text/html"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
      {"/../tests/assets/fixture_pages/index.html", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const auto response = resolve_asset_request(table, c.request, "pelio://localhost");
    ASSERT_TRUE(response.has_value()) << c.request;
    EXPECT_EQ(response->key, c.served) << c.request;
    EXPECT_EQ(response->body, files.at(c.served)) << c.request;
    EXPECT_EQ(response->content_type, c.content_type) << c.request;
    EXPECT_EQ(response->allow_origin, "pelio://localhost");
  }
}

TEST(AssetRequest, FailsOnlyWithoutAnEntryPage) {
  // A table of the fixture's other files, laid out at run time by the same hash.
  const AssetTable& fixture = fixture_asset_table();
  std::vector<std::string> keys;
  for (const AssetEntry& entry : fixture.entries) {
    if (entry.key != "/index.html") keys.emplace_back(entry.key);
  }
  const auto layout = build_perfect_hash(keys);
  ASSERT_TRUE(layout.has_value());
  std::vector<AssetEntry> entries;
  // `slot_keys` gives for each slot the index of its key, so appending in this order puts every
  // entry at the position its hash leads to. The entries are copied from the fixture table and
  // still refer to its data.
  for (std::size_t index : layout->slot_keys) entries.push_back(*find_asset_entry(fixture, keys[index]));
  const AssetTable table{entries, layout->displacements, layout->hash_key, {}};

  EXPECT_EQ(resolve_asset_request(table, "/flags/fr.svg", "")->key, "/flags/fr.svg");
  EXPECT_EQ(resolve_asset_request(table, "/docs", "")->key, "/docs/index.html");
  // With no entry page left to fall back on, the request fails, and the message repeats it as it
  // was asked, query included, rather than the key formed from it.
  const auto missing = resolve_asset_request(table, "/nothing?x=1", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "asset not found: /nothing?x=1");
}

TEST(AssetRequest, ContentTypesByExtension) {
  // An extension counts only in the last segment: the dot in "/assets.d/file" belongs to a folder,
  // so the type is the general one.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},          {"/a/b.js", "text/javascript"},   {"/x.css", "text/css"},
      {"/geo/m.json", "application/json"},   {"/flags/de.svg", "image/svg+xml"}, {"/app-icon.png", "image/png"},
      {"/data.bin", "application/octet-stream"}, {"/assets.d/file", "application/octet-stream"},
      {"/README", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(asset_content_type(key), type) << key;
}

}  // namespace
// The attribute goes directly behind "<html", before the attributes already there. Whatever rules
// the mark out, the document comes back unchanged and no error is raised.
TEST(FirstScreenMark, MarksTheHtmlElementOnlyWithAPlainLayoutWord) {
  struct Case {
    const char* document;
    const char* layout;
    const char* marked;
  };
  const Case cases[] = {
      {"<!doctype html>\n<html lang=\"en\"><body></body></html>", "desktop",
       "<!doctype html>\n<html data-first-screen=\"desktop\" lang=\"en\"><body></body></html>"},
      {"<html><body></body></html>", "mobile", "<html data-first-screen=\"mobile\"><body></body></html>"},
      // Nobody to show the form to: the document as built.
      {"<html lang=\"en\"></html>", "", "<html lang=\"en\"></html>"},
      // A mark that would break out of the attribute is never written.
      {"<html lang=\"en\"></html>", "desktop\" onload=\"x", "<html lang=\"en\"></html>"},
      {"<html lang=\"en\"></html>", "Desktop", "<html lang=\"en\"></html>"},
      {"<html lang=\"en\"></html>", "desk top", "<html lang=\"en\"></html>"},
      // Only an <html> element takes it: not a longer tag name, not a document without one.
      {"<!-- <html-x> --><html-x></html-x>", "desktop", "<!-- <html-x> --><html-x></html-x>"},
      {"<p>no root</p>", "desktop", "<p>no root</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(mark_first_screen(c.document, c.layout), c.marked) << c.document << " / " << c.layout;
}

TEST(FirstScreenMark, OnlyTheEntryDocumentIsMarkedAndOnlyWhenTheHookNamesALayout) {
  const AssetTable& table = fixture_asset_table();
  const auto files = fixture_files();
  int asked = 0;
  std::string layout = "desktop";
  // Captures by reference, so the test can count the calls and change the answer later by changing
  // `layout`.
  const FirstScreenMark mark = [&] {
    ++asked;
    return layout;
  };
  // The entry document is reached in three ways: as the default for "/", as the fallback for an
  // unknown path, and by its own name. Each asks the hook once, hence 3 below.
  for (const char* path : {"/", "/settings/general", "/index.html"}) {
    const auto page = resolve_asset_request(table, path, "pelio://localhost", mark);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->body, mark_first_screen(files.at("/index.html"), "desktop")) << path;
    // Looks for the literal mark as well, since the comparison above would also hold if
    // `mark_first_screen` left the document untouched on both sides.
    EXPECT_NE(page->body.find("<html data-first-screen=\"desktop\" lang=\"en\">"), std::string::npos) << path;
  }
  EXPECT_EQ(asked, 3);
  // Other files are served as stored, without asking.
  EXPECT_EQ(resolve_asset_request(table, "/assets/index-Ab12Cd34.js", "", mark)->body, files.at("/assets/index-Ab12Cd34.js"));
  // Being an HTML page is not enough: this is a folder's index and not the entry document, so the
  // count stays at 3.
  EXPECT_EQ(resolve_asset_request(table, "/docs", "", mark)->body, files.at("/docs/index.html"));
  EXPECT_EQ(asked, 3);
  // Someone signed in meanwhile: the next load of the document carries no mark.
  layout.clear();
  // Works because the hook is asked anew for each load; an answer kept from the earlier requests
  // would still write "desktop".
  EXPECT_EQ(resolve_asset_request(table, "/", "", mark)->body, files.at("/index.html"));
  // No hook: the document as built.
  EXPECT_EQ(resolve_asset_request(table, "/", "")->body, files.at("/index.html"));
}

}  // namespace pelio
