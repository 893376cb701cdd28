#pragma once
// The top-level entries of a YAML text as libyaml's own loader reads them, apart from the
// project's YAML layer (which has checks and rules of its own): what a reader of the proxy core's
// kind takes from a file. Repeated keys are kept as they come; nothing is merged.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelio::test {

struct TopLevelEntry {
  std::string key;    // the key's text ("" when the key is not a scalar)
  bool merge = false;  // a plain `<<` (or one tagged !!merge): its mapping is merged into the document
  std::string value;  // a scalar's text, else "<mapping>" or "<sequence>"
};

struct TopLevel {
  std::vector<TopLevelEntry> entries;
  std::size_t count(std::string_view key) const;
  // The value of the first entry of `key`.
  std::optional<std::string> value(std::string_view key) const;
  bool has_merge() const;
};

// The first document's top-level mapping; an error for invalid YAML, a second document, or a
// document that is no mapping.
std::expected<TopLevel, std::string> read_top_level(std::string_view text);

}  // namespace pelio::test
