/*
 * Turns JSON values of uncertain kind into typed C++ values, giving 0, false, none or an empty
 * list where a value does not fit; lenient_bool alone can refuse. Private parsers settle what
 * counts as an integer or a decimal text, and the public readers choose between them by the JSON
 * kind. The functions ending in _into wrap those readers as callbacks for a record's field table.
 * Each callback holds a reference to the variable it fills, so that variable must outlive it.
 * Nothing else is shared between calls.
 */
#include "api/lenient.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "utils/unicode_case.h"

namespace pelio {
namespace {

// nlohmann reports an unsigned number as an integer too, so the two storage kinds are told apart
// before reading. The unsigned branch compares in 64 unsigned bits before casting:
// 9223372036854775807 passes, while 9223372036854775808 gives none instead of wrapping to a
// negative number. A fraction, even 3.0, is neither kind and gives none.
std::optional<std::int64_t> integer_of(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// "+7", "-42", "12": an optional sign, one or more ASCII digits, within i64.
std::optional<std::int64_t> integer_text(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  // Takes at most one sign; a second one, as in "+-5", reaches the digit loop and is refused
  // there.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // An empty text or a lone sign has no digits and must not come out as 0.
  if (i == text.size()) return std::nullopt;
  // Accumulate toward the negative side so the minimum value fits.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With value at
    // -922337203685477580, a digit 8 gives that same bound and passes, landing exactly on the
    // minimum; a digit 9 gives the bound -922337203685477579 and is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so "9223372036854775808" is refused here while
  // "-9223372036854775808" has already been returned above.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Changes only A to Z, whatever the locale; other bytes stay as they are, which is enough for
// matching the words "inf", "infinity" and "nan".
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Digits with an optional fraction (at least one digit on either side of the point) and an
// optional exponent with its own sign; nothing else.
bool decimal_syntax(std::string_view text) {
  std::size_t i = 0;
  // One count covers both sides of the point, so "5." and ".5" pass while "." and "e5" fail.
  std::size_t digits = 0;
  while (i < text.size() && ascii_digit(text[i])) {
    ++i;
    ++digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && ascii_digit(text[i])) {
      ++i;
      ++digits;
    }
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < text.size() && ascii_digit(text[i])) ++i;
    // "1e" and "1e+" stop here: an exponent mark needs at least one digit after it.
    if (i == exponent_start) return false;
  }
  return i == text.size();
}

// Where the first significant digit of a well-formed decimal text stands relative to the point,
// counting the exponent: positive for values of at least 1. Decides overflow against underflow
// for texts beyond the double range.
long long decimal_magnitude(std::string_view text) {
  // Worked cases: "123" gives 3, "0.5" gives 0 and "0.05" gives -1. With exponents, "1e400" gives
  // 401 and "0.001e-400" gives -402. The text must have passed decimal_syntax, because characters
  // are taken as digits without a check.
  long long position = 0;
  bool seen_point = false;
  bool significant = false;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      seen_point = true;
      continue;
    }
    // Zeros ahead of the first significant digit count only after the point, where each moves that
    // digit one place further down; "007" therefore gives 1, not 3.
    if (!significant && text[i] == '0') {
      if (seen_point) --position;
      continue;
    }
    significant = true;
    if (!seen_point) ++position;
  }
  if (i < text.size()) {
    long long exponent = 0;
    std::size_t j = i + 1;
    bool negative = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) negative = text[j++] == '-';
    // The cap keeps a very long exponent from overflowing; a billion is far beyond the double
    // range, so the direction of the result does not change.
    for (; j < text.size(); ++j) exponent = std::min<long long>(exponent * 10 + (text[j] - '0'), 1'000'000'000LL);
    position += negative ? -exponent : exponent;
  }
  return position;
}

std::optional<double> float_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string_view rest(text);
  bool negative = false;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // The sign is kept apart and applied at the end, because from_chars takes no leading "+". It
  // also survives on zero: "-0" and "-1e-400" both give -0.0.
  const double sign = negative ? -1.0 : 1.0;
  const std::string word = ascii_lower(rest);
  if (word == "inf" || word == "infinity") return sign * std::numeric_limits<double>::infinity();
  // copysign sets the sign bit directly, as multiplying a NaN by -1.0 is no dependable way to do
  // so.
  if (word == "nan") return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  // Checked before from_chars, which would by itself take a second minus sign, as in "+-5", or
  // forms such as "nan(1)".
  if (!decimal_syntax(rest)) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  // from_chars leaves value untouched and uses one error for both too large and too small, so the
  // magnitude decides: "1e400" becomes infinity and "1e-400" becomes zero.
  if (error == std::errc::result_out_of_range) {
    value = decimal_magnitude(rest) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return sign * value;
}

}  // namespace

// A real 0 and an unreadable value look the same here; callers that must tell them apart need
// lenient_i64_opt.
std::int64_t lenient_i64(const Json& value) { return lenient_i64_opt(value).value_or(0); }

std::optional<std::int64_t> lenient_i64_opt(const Json& value) {
  if (value.is_string()) return integer_text(value.get_ref<const std::string&>());
  return integer_of(value);
}

std::optional<std::int64_t> exact_i64(const Json& value) { return integer_of(value); }

// Unsigned values are read in their own type, so 9223372036854775808 is true here, while
// flexible_bool, which goes through integer_of, gives false for it. A text such as "1" is refused.
TextResult<bool> lenient_bool(const JsonNode& node) {
  const auto& value = node.json();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  return std::unexpected(node.invalid_type("an integer or boolean"));
}

// Texts are matched whole and untrimmed after lower-casing: "YES" is true, but " yes" is false.
// The text "2" is false although the number 2 is true.
bool flexible_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (auto number = integer_of(value)) return *number != 0;
  if (value.is_string()) {
    const auto lowered = to_lower_unicode(value.get_ref<const std::string&>());
    return lowered == "1" || lowered == "yes" || lowered == "true";
  }
  return false;
}

std::vector<std::string> lenient_string_list(const Json& value) {
  std::vector<std::string> texts;
  if (!value.is_array()) return texts;
  for (const auto& element : value) {
    // Other kinds are skipped, not converted: ["a", 1, "b"] gives "a" and "b".
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

// Integers are converted too, so those beyond 2^53 may be rounded to the nearest double.
std::optional<double> lenient_f64_opt(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return float_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::vector<std::int64_t>> lenient_i64_list_opt(const Json& value) {
  // An empty array gives none, but an array whose elements are all unusable gives an empty list:
  // [] and ["x"] differ. [1, "2", 3.5, "x"] gives 1 and 2.
  if (!value.is_array() || value.empty()) return std::nullopt;
  std::vector<std::int64_t> numbers;
  for (const auto& element : value) {
    if (element.is_string()) {
      if (auto number = integer_text(element.get_ref<const std::string&>())) numbers.push_back(*number);
    } else if (auto number = integer_of(element)) {
      numbers.push_back(*number);
    }
  }
  return numbers;
}

// The text "7" gives none here, unlike with lenient_i64_opt, because exact_i64 parses no texts.
std::optional<std::int64_t> exact_i64_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  return it == object.end() ? std::nullopt : exact_i64(*it);
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json json_or_null(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }
Json json_or_null(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }
Json json_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Whatever out held before is replaced, even by the fallback 0 when the value is unreadable.
std::function<JsonReadResult(const JsonNode&)> lenient_i64_into(std::int64_t& out) {
  return [&out](const JsonNode& node) -> JsonReadResult {
    out = lenient_i64(node.json());
    return {};
  };
}

std::function<JsonReadResult(const JsonNode&)> lenient_i64_opt_into(std::optional<std::int64_t>& out) {
  return [&out](const JsonNode& node) -> JsonReadResult {
    out = lenient_i64_opt(node.json());
    return {};
  };
}

// On refusal the error goes back to the record reader and out keeps its earlier value; the
// assignment comes only after the check.
std::function<JsonReadResult(const JsonNode&)> lenient_bool_into(bool& out) {
  return [&out](const JsonNode& node) -> JsonReadResult {
    auto value = lenient_bool(node);
    if (!value) return std::unexpected(value.error());
    out = *value;
    return {};
  };
}

std::function<JsonReadResult(const JsonNode&)> flexible_bool_into(bool& out) {
  return [&out](const JsonNode& node) -> JsonReadResult {
    out = flexible_bool(node.json());
    return {};
  };
}

std::function<JsonReadResult(const JsonNode&)> lenient_string_list_into(std::vector<std::string>& out) {
  return [&out](const JsonNode& node) -> JsonReadResult {
    out = lenient_string_list(node.json());
    return {};
  };
}

std::function<JsonReadResult(const JsonNode&)> lenient_f64_opt_into(std::optional<double>& out) {
  return [&out](const JsonNode& node) -> JsonReadResult {
    out = lenient_f64_opt(node.json());
    return {};
  };
}

// Replaces the whole list on each call instead of adding to it, and resets it to none when the
// value is no usable array.
std::function<JsonReadResult(const JsonNode&)> lenient_i64_list_opt_into(std::optional<std::vector<std::int64_t>>& out) {
  return [&out](const JsonNode& node) -> JsonReadResult {
    out = lenient_i64_list_opt(node.json());
    return {};
  };
}

}  // namespace pelio
