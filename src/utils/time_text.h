#pragma once
// RFC 3339 time text in UTC, as the client's records and caches write it, and its reader.

#include <chrono>
#include <string>
#include <string_view>

#include "utils/app_error.h"

namespace pelio {

// Pass as fraction_digits to write the fewest of 0, 3, 6 or 9 digits that show every non-zero
// digit of the sub-second part.
inline constexpr int rfc3339_auto_digits = -1;

// "2025-01-31T08:15:42.123456Z" (z_suffix) or "2025-01-31T08:15:42.123456+00:00".
// fraction_digits: 0, 3, 6 or 9 (digits beyond the clock's precision are zeros; extra precision
// is cut, not rounded), or rfc3339_auto_digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point t, int fraction_digits, bool z_suffix);

// Reads RFC 3339 date-time text with any offset ("Z", "z" or +hh:mm / -hh:mm) and gives the UTC
// instant. Accepts "T", "t" or a space between date and time and 1 or more fraction digits
// (beyond nanoseconds they are cut). Errors: "premature end of input", "input contains invalid
// characters", "input is out of range", "trailing input".
TextResult<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace pelio

namespace pelio {

// A duration as a decimal number with its unit, the way the client's log lines write elapsed
// times: "5s", "1.2s", "312.5ms", "7.25µs", "100ns". The unit is the largest one the duration
// reaches; the fraction keeps every non-zero digit down to the nanosecond.
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace pelio
