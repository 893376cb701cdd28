#include "country/country_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "text/unicode.h"

namespace pelio {
namespace {

constexpr bool is_upper_ascii(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower_ascii(char c) { return c >= 'a' && c <= 'z'; }

int letter_pair(char a, char b) { return (a - 'A') * 26 + (b - 'A'); }

std::uint16_t count_chars(std::string_view utf8) {
  std::uint16_t count = 0;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::uint16_t pair_key(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

// A regional-indicator symbol (U+1F1E6..U+1F1FF) in UTF-8 is F0 9F 87 A6..BF; gives 0..25 or -1.
int regional_letter(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  if (p[0] != 0xF0 || p[1] != 0x9F || p[2] != 0x87 || p[3] < 0xA6 || p[3] > 0xBF) return -1;
  return p[3] - 0xA6;
}

constexpr std::size_t kMaxCodeTokens = 32;

// The places where a country code counts: runs of two or three ASCII capitals with no letter
// directly before or after them. Digits, spaces, punctuation and emoji may touch a code ("HK01",
// "US_1234", "JPN-3"); a letter of any script makes it part of a word ("Bucharest", "Frankfurt am
// Main", "HKG"), and lower-case text never holds one. Capitals right after a digit are a unit, not
// a place: the traffic line "剩余流量：100GB" is no British node. At most kMaxCodeTokens are kept,
// in order.
std::size_t code_tokens(std::string_view name, std::array<std::string_view, kMaxCodeTokens>& out) {
  std::size_t count = 0;
  bool letter_before = false;
  bool digit_before = false;
  std::size_t i = 0;
  while (i < name.size() && count < out.size()) {
    const char byte = name[i];
    if (is_upper_ascii(byte)) {
      std::size_t end = i + 1;
      while (end < name.size() && is_upper_ascii(name[end])) ++end;
      bool letter_after = false;
      if (end < name.size()) {
        std::size_t next = end;
        letter_after = text::is_alphabetic(text::detail::next_char(name, next));
      }
      const std::size_t length = end - i;
      if (!letter_before && !digit_before && !letter_after && (length == 2 || length == 3)) {
        out[count++] = name.substr(i, length);
      }
      letter_before = true;
      digit_before = false;
      i = end;
    } else if (static_cast<unsigned char>(byte) < 0x80) {
      letter_before = is_lower_ascii(byte);
      digit_before = byte >= '0' && byte <= '9';
      ++i;
    } else {
      letter_before = text::is_alphabetic(text::detail::next_char(name, i));
      digit_before = false;
    }
  }
  return count;
}

// Two- and three-letter capital codes, each its own slot.
constexpr std::size_t code_key_count = 26 * 26 + 26 * 26 * 26;
std::size_t code_key(std::string_view code) {
  const std::size_t pair = static_cast<std::size_t>(letter_pair(code[0], code[1]));
  return code.size() == 2 ? pair : 26 * 26 + pair * 26 + static_cast<std::size_t>(code[2] - 'A');
}

bool is_code_form(std::string_view alias) {
  return (alias.size() == 2 || alias.size() == 3) && std::ranges::all_of(alias, is_upper_ascii);
}

}  // namespace

const CountryIndex& CountryIndex::instance() {
  static const CountryIndex index;
  return index;
}

CountryIndex::CountryIndex() {
  std::fill(std::begin(code_rows_), std::end(code_rows_), kNone);
  std::fill(std::begin(flag_rows_), std::end(flag_rows_), kNone);
  const auto table = country_table();
  for (std::size_t row = 0; row < table.size(); ++row) {
    const CountryEntry& entry = table[row];
    const int code = letter_pair(entry.code[0], entry.code[1]);
    if (code_rows_[code] == kNone) code_rows_[code] = static_cast<std::int16_t>(row);
    const int flag = regional_letter(entry.flag, 0) * 26 + regional_letter(entry.flag, 4);
    if (flag_rows_[flag] == kNone) flag_rows_[flag] = static_cast<std::int16_t>(row);
    for (const std::string_view alias : entry.aliases) {
      aliases_.push_back(Alias{alias, text::to_upper(alias), static_cast<std::uint16_t>(row), count_chars(alias),
                               is_code_form(alias)});
    }
  }
  std::stable_sort(aliases_.begin(), aliases_.end(),
                   [](const Alias& a, const Alias& b) { return a.char_length > b.char_length; });

  std::map<std::uint16_t, std::vector<std::uint16_t>> by_pair;
  code_aliases_.assign(code_key_count, -1);
  for (std::size_t i = 0; i < aliases_.size(); ++i) {
    const std::string& upper = aliases_[i].upper;
    if (aliases_[i].code_form) {
      code_aliases_[code_key(aliases_[i].alias)] = static_cast<std::int16_t>(i);
    } else if (upper.size() >= 2) {
      by_pair[pair_key(upper, 0)].push_back(static_cast<std::uint16_t>(i));
    } else if (upper.size() == 1) {
      short_aliases_.push_back(static_cast<std::uint16_t>(i));
    }
  }
  pair_present_.assign(65536 / 64, 0);
  pair_starts_.push_back(0);
  for (const auto& [key, list] : by_pair) {
    pair_present_[key / 64] |= std::uint64_t{1} << (key % 64);
    pair_keys_.push_back(key);
    pair_aliases_.insert(pair_aliases_.end(), list.begin(), list.end());
    pair_starts_.push_back(static_cast<std::uint32_t>(pair_aliases_.size()));
  }
}

const CountryEntry* CountryIndex::find_code(std::string_view key) const {
  if (key.size() != 2) return nullptr;
  const bool upper = is_upper_ascii(key[0]) && is_upper_ascii(key[1]);
  const bool lower = is_lower_ascii(key[0]) && is_lower_ascii(key[1]);
  if (!upper && !lower) return nullptr;
  const int row = code_rows_[upper ? letter_pair(key[0], key[1]) : letter_pair(key[0] - 32, key[1] - 32)];
  return row == kNone ? nullptr : &country_table()[static_cast<std::size_t>(row)];
}

const CountryEntry* CountryIndex::find_flag(std::string_view flag) const {
  if (flag.size() != 8) return nullptr;
  const int a = regional_letter(flag, 0);
  const int b = regional_letter(flag, 4);
  if (a < 0 || b < 0) return nullptr;
  const int row = flag_rows_[a * 26 + b];
  return row == kNone ? nullptr : &country_table()[static_cast<std::size_t>(row)];
}

int CountryIndex::code_alias(std::string_view code) const {
  if (!is_code_form(code)) return -1;
  return code_aliases_[code_key(code)];
}

// Any position counts, so a flag found between two others (the tail of one and the head of the
// next) is a hit as well; the leftmost one decides.
const CountryEntry* CountryIndex::first_flag(std::string_view name) const {
  for (std::size_t at = name.find('\xF0'); at != std::string_view::npos; at = name.find('\xF0', at + 1)) {
    const int a = regional_letter(name, at);
    if (a < 0) continue;
    const int b = regional_letter(name, at + 4);
    if (b < 0) continue;
    const int row = flag_rows_[a * 26 + b];
    if (row != kNone) return &country_table()[static_cast<std::size_t>(row)];
  }
  return nullptr;
}

// An alias matches when the name contains it, or the upper-case name contains its upper-case
// form, or a word equals it ignoring ASCII case. Upper-casing maps every character on its own,
// so each of the first and the last implies the second: searching the upper-case name alone
// gives the same answer. A code-form alias matches only as one of the name's capital codes. The
// earliest alias of the list that occurs anywhere wins.
const CountryEntry* CountryIndex::first_alias(std::string_view upper_name, std::span<const std::string_view> codes) const {
  std::size_t best = aliases_.size();
  for (const std::string_view code : codes) {
    const int i = code_alias(code);
    if (i >= 0 && static_cast<std::size_t>(i) < best) best = static_cast<std::size_t>(i);
  }
  for (const std::uint16_t i : short_aliases_) {
    if (i < best && upper_name.find(aliases_[i].upper) != std::string_view::npos) best = i;
  }
  for (std::size_t at = 0; at + 1 < upper_name.size(); ++at) {
    const std::uint16_t key = pair_key(upper_name, at);
    if (!(pair_present_[key / 64] >> (key % 64) & 1)) continue;
    const auto slot = static_cast<std::size_t>(std::lower_bound(pair_keys_.begin(), pair_keys_.end(), key) -
                                               pair_keys_.begin());
    for (std::uint32_t k = pair_starts_[slot]; k < pair_starts_[slot + 1]; ++k) {
      const std::uint16_t i = pair_aliases_[k];
      if (i >= best) break;
      const std::string& alias = aliases_[i].upper;
      if (alias.size() <= upper_name.size() - at && std::memcmp(upper_name.data() + at, alias.data(), alias.size()) == 0) {
        best = i;
        break;
      }
    }
    if (best == 0) break;
  }
  return best < aliases_.size() ? &country_table()[aliases_[best].row] : nullptr;
}

const CountryEntry& CountryIndex::match(std::string_view name) const {
  std::array<std::string_view, kMaxCodeTokens> codes;
  const std::size_t code_count = code_tokens(name, codes);
  for (std::size_t i = 0; i < code_count; ++i) {
    if (codes[i].size() != 2) continue;
    if (const CountryEntry* by_code = find_code(codes[i])) return *by_code;
  }
  if (const CountryEntry* by_flag = first_flag(name)) return *by_flag;
  if (const CountryEntry* by_alias = first_alias(text::to_upper(name), std::span(codes.data(), code_count))) {
    return *by_alias;
  }
  return fallback_country();
}

const CountryEntry& match_node_country(std::string_view name) { return CountryIndex::instance().match(name); }

}  // namespace pelio
