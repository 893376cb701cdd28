#pragma once
// How YAML's core schema reads a plain scalar: the spellings of null, the two flags, integers and
// floats. The YAML layer keeps scalars as text; readers that type them share these rules.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelio::yaml {

// "~", "null", "Null", "NULL" (an empty value is the caller's own case).
bool is_null_text(std::string_view text);

// "true"/"True"/"TRUE" and "false"/"False"/"FALSE".
std::optional<bool> flag_text(std::string_view text);

// An integer: an optional sign, then decimal digits, or 0x / 0o / 0b followed by digits of that
// base. A magnitude beyond 64 bits is still an integer, marked as overflowing.
struct IntegerText {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
};
std::optional<IntegerText> integer_text(std::string_view text);

// A float: [-+]? (.digits | digits[.digits]) with an optional exponent, or .inf / .nan spelled
// in one of their three cases.
bool is_float_text(std::string_view text);

}  // namespace pelio::yaml
