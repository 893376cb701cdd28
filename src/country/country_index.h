#pragma once
// The process-wide lookup structure over the country table, and the matching of a node's display
// name to a country.
//
// A name is matched in this order: a country code written in capitals with no letter directly
// before or after it and no digit right before it (the leftmost decides); a flag emoji of a row; the first alias, in alias-list
// order (longest first, then table order), that the name contains, ignoring letter case, where an
// alias that is itself a code ("JPN", "USA", "UK") counts only as such a capital code; otherwise
// the fallback "OTHER".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "country/country_table.h"

namespace pelio {

class CountryIndex {
 public:
  struct Alias {
    std::string_view alias;
    std::string upper;          // the alias upper-cased, what the name is searched for
    std::uint16_t row;          // index into country_table()
    std::uint16_t char_length;  // length in characters, the sort key
    bool code_form;             // two or three capitals: matched as a code, never inside a word
  };

  // Built on first use under a once-only initialisation; read-only afterwards.
  static const CountryIndex& instance();

  // The row (or the fallback) that a node's display name belongs to.
  const CountryEntry& match(std::string_view name) const;

  // The code map: "HK" and "hk" are keys, "Hk" is not.
  const CountryEntry* find_code(std::string_view key) const;
  const CountryEntry* find_flag(std::string_view flag) const;
  // The alias list in matching order.
  std::span<const Alias> aliases() const { return aliases_; }

 private:
  CountryIndex();

  const CountryEntry* first_flag(std::string_view name) const;
  const CountryEntry* first_alias(std::string_view upper_name, std::span<const std::string_view> codes) const;
  // The alias list index of a code-form alias, or -1.
  int code_alias(std::string_view code) const;

  static constexpr std::int16_t kNone = -1;
  std::int16_t code_rows_[26 * 26];  // upper-case code -> row
  std::int16_t flag_rows_[26 * 26];  // regional-indicator pair -> row
  std::vector<Alias> aliases_;

  // Candidate aliases by the first two bytes of their upper-case form: a bit per possible pair
  // filters most positions of a name, and the sorted pair list gives each pair's aliases in list
  // order, so the search for the earliest alias can stop early.
  std::vector<std::uint64_t> pair_present_;  // 65536 bits
  std::vector<std::uint16_t> pair_keys_;     // sorted
  std::vector<std::uint32_t> pair_starts_;   // pair_keys_.size() + 1 offsets into pair_aliases_
  std::vector<std::uint16_t> pair_aliases_;  // alias indexes, ascending within each pair
  std::vector<std::uint16_t> short_aliases_;  // aliases of a single byte (none in the table today)
  std::vector<std::int16_t> code_aliases_;    // code-form alias index by its letters, -1 for none
};

// The country of a node's display name.
const CountryEntry& match_node_country(std::string_view name);

}  // namespace pelio
