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

// A duration as log lines show it: whole and fractional seconds with "s" ("15s", "1.6s",
// "3.1001234s"), below a second milliseconds with "ms", then "µs" and "ns"; at most nine
// fractional digits, trailing zeros dropped. Negative durations show as zero.
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace pelio

