/*
 * Decides by spelling alone whether a scalar's text is null, a flag, an integer or a float;
 * nothing is trimmed and no state is kept. The checks are independent and overlap: "12" passes
 * both integer_text and is_float_text, so a caller that tells the two apart has to try the integer
 * first.
 */
#include "utils/yaml_scalar.h"

#include <limits>

namespace pelio::yaml {

bool is_null_text(std::string_view text) { return text == "~" || text == "null" || text == "Null" || text == "NULL"; }

std::optional<bool> flag_text(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

std::optional<IntegerText> integer_text(std::string_view text) {
  IntegerText result;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    result.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // A prefix needs at least one character after it, so "0x" alone stays in base 10 and is refused
  // at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    // Checked before multiplying, so the product cannot wrap: in base 10, 18446744073709551615
    // still fits and one more overflows. The flag then stays set, while later characters are still
    // checked as digits.
    if (result.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) result.overflow = true;
    if (!result.overflow) result.magnitude = result.magnitude * base + digit;
  }
  return result;
}

bool is_float_text(std::string_view text) {
  for (std::string_view special : {".inf", ".Inf", ".INF"}) {
    if (text == special || (text.size() == special.size() + 1 && (text[0] == '+' || text[0] == '-') &&
                            text.substr(1) == special)) {
      return true;
    }
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++n;
    return n;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Digits on one side of the dot suffice: "1." and ".5" pass, "." and "e5" do not.
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

}  // namespace pelio::yaml
