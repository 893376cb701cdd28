#pragma once
// Unicode text rules shared by the country matcher and the GeoIP decoder: upper-casing with the
// full (locale-free) case mapping, trimming of Unicode white space, and splitting into words made
// of alphabetic and numeric characters, where CJK ideographs count as letters.

#include <string>
#include <string_view>
#include <vector>

namespace pelio::text {

// Upper-cases UTF-8 text with the full, locale-independent case mapping ("ß" -> "SS"). Each
// character maps on its own, so upper(a + b) == upper(a) + upper(b). Invalid bytes are kept.
std::string to_upper(std::string_view utf8);

// Removes leading and trailing characters of the Unicode White_Space property.
std::string_view trim_white_space(std::string_view utf8);

// The pieces of `utf8` between runs of White_Space characters, in order; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view utf8);

// True for a character that is Unicode Alphabetic or of a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// True for a character of the Unicode Alphabetic property: letters of every script, CJK ideographs
// included; digits, punctuation, symbols and emoji are not.
bool is_alphabetic(char32_t c);

// Calls `fn(word)` for every maximal run of alphanumeric characters in `utf8`, in order. Every
// other character (space, punctuation, symbol, emoji, invalid byte) separates words. Stops early
// when `fn` returns true, and then returns true.
template <typename Fn>
bool for_each_word(std::string_view utf8, Fn&& fn);

namespace detail {
// Decodes one character at `i` (advancing it); an invalid sequence gives U+FFFD and skips one byte.
char32_t next_char(std::string_view utf8, std::size_t& i);
}  // namespace detail

template <typename Fn>
bool for_each_word(std::string_view utf8, Fn&& fn) {
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t at = i;
    const unsigned char byte = static_cast<unsigned char>(utf8[i]);
    bool word_char;
    if (byte < 0x80) {
      ++i;
      word_char = (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z');
    } else {
      word_char = is_alphanumeric(detail::next_char(utf8, i));
    }
    if (word_char) {
      if (start == std::string_view::npos) start = at;
    } else if (start != std::string_view::npos) {
      if (fn(utf8.substr(start, at - start))) return true;
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) return fn(utf8.substr(start));
  return false;
}

}  // namespace pelio::text
