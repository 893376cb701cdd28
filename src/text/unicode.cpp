/*
 * Case mapping, trimming, splitting and character tests for UTF-8 text, built on ICU. Trimming and
 * splitting walk the bytes through one decoder that reports ill-formed input as U+FFFD, which is
 * not white space, so broken bytes are kept as content. Both return views into the caller's text,
 * which has to outlive them. Upper-casing returns a new string and calls ICU only when it meets a
 * non-ASCII byte.
 */
#include "text/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

namespace pelio::text {
namespace {

bool is_white_space(char32_t c) {
  // The White_Space property is small and fixed; listing it avoids a property lookup per character.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops at U+200A: the zero width space U+200B lacks the property and is not
      // trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the character that ends at `end` (exclusive), moving `end` to its start.
char32_t previous_char(std::string_view utf8, std::size_t& end) {
  // Steps back over at most three continuation bytes, as a UTF-8 character has at most four. For
  // C3 A9 with `end` at 2, `start` moves from 1 to 0 and the decode ends at 2 again.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
  std::size_t probe = start;
  const char32_t c = detail::next_char(utf8, probe);
  if (probe != end) {  // not one well-formed character: treat the last byte alone
    end -= 1;
    return 0xFFFD;
  }
  end = start;
  return c;
}

struct CaseMapDeleter {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

const UCaseMap* root_case_map() {
  // Opened once, on first use; initialising a local static is thread-safe.
  static const std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale is the root: no language-specific mappings such as Turkish dotted I.
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

}  // namespace

namespace detail {
char32_t next_char(std::string_view utf8, std::size_t& i) {
  UChar32 c;
  const auto length = static_cast<int32_t>(utf8.size());
  auto at = static_cast<int32_t>(i);
  // Needs `i` below the size. It moves forward by at least one byte even on ill-formed input, so
  // the loops calling it always end.
  U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), at, length, c);
  i = static_cast<std::size_t>(at);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}
}  // namespace detail

std::string to_upper(std::string_view utf8) {
  std::string out(utf8);
  bool ascii = true;
  for (char& ch : out) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  // For non-ASCII text the partly converted copy is dropped, and ICU starts again from the input.
  if (ascii) return out;

  // Full case mapping may lengthen the text (one character can become three).
  const UCaseMap* map = root_case_map();
  out.assign(utf8.size() * 3 + 8, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t written = ucasemap_utf8ToUpper(map, out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                               static_cast<int32_t>(utf8.size()), &status);
  // On overflow ICU returns the length it needs, so the second pass gets a buffer of that size.
  // The status must be reset first, because ICU does nothing when handed a failed one.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(written), '\0');
    status = U_ZERO_ERROR;
    ucasemap_utf8ToUpper(map, out.data(), written, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  }
  // If mapping fails, the caller gets the text in its original case.
  if (U_FAILURE(status)) return std::string(utf8);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string_view trim_white_space(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t next = begin;
    if (!is_white_space(detail::next_char(utf8, next))) break;
    begin = next;
  }
  std::size_t end = utf8.size();
  // Stopping at `begin` makes text of white space alone come out empty.
  while (end > begin) {
    std::size_t start = end;
    if (!is_white_space(previous_char(utf8, start))) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view utf8) {
  std::vector<std::string_view> pieces;
  // npos means that no piece is open, so runs of white space give no empty pieces: " a  b" yields
  // "a" and "b".
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t at = i;
    if (is_white_space(detail::next_char(utf8, i))) {
      if (start != std::string_view::npos) pieces.push_back(utf8.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(utf8.substr(start));
  return pieces;
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(cp);
  // Number types beyond decimal digits count as well, so "½" is alphanumeric while "_" is not.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphabetic(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61), while '@' becomes
  // 0x60 and '[' 0x7B, both just outside the range.
  if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

}  // namespace pelio::text
