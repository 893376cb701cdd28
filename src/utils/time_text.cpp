/*
 * Turns clock instants into UTC date-time text, reads such text back, and prints durations in the
 * largest unit that fits. Formatting splits an instant into a day and a time within that day, then
 * appends a fraction cut to the wanted width. Parsing moves one cursor from left to right through
 * small lambdas that return a status code, and checks the date and clock ranges once the text has
 * been read to its end. No state outlives a call.
 */
#include "utils/time_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace pelio {
namespace {

using namespace std::chrono;

// Picks the narrowest width that loses nothing: 120'000'000 gives 3 (".120"), 120'500'000 gives 6,
// and a single odd nanosecond forces 9.
int auto_digits(std::int64_t nanos) {
  if (nanos == 0) return 0;
  if (nanos % 1'000'000 == 0) return 3;
  if (nanos % 1'000 == 0) return 6;
  return 9;
}

}  // namespace

std::string rfc3339_utc(system_clock::time_point t, int fraction_digits, bool z_suffix) {
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor rounds towards the past, so an instant before 1970 still gets a time of day counted up
  // from midnight. Truncation would leave a negative remainder.
  const auto day = floor<days>(ns);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{ns - day};
  const std::int64_t nanos = clock.subseconds().count();
  if (fraction_digits == rfc3339_auto_digits) fraction_digits = auto_digits(nanos);

  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  std::string out(text, static_cast<std::size_t>(n));
  if (fraction_digits == 3 || fraction_digits == 6 || fraction_digits == 9) {
    std::int64_t divisor = 1;
    // With 3 digits the divisor becomes 1'000'000, so 5'678'901 ns is cut to 5 and zero-padded to
    // ".005".
    for (int i = fraction_digits; i < 9; ++i) divisor *= 10;
    n = std::snprintf(text, sizeof text, ".%0*lld", fraction_digits, static_cast<long long>(nanos / divisor));
    out.append(text, static_cast<std::size_t>(n));
  }
  out += z_suffix ? "Z" : "+00:00";
  return out;
}

TextResult<system_clock::time_point> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto premature = [] { return std::unexpected(std::string("premature end of input")); };
  const auto invalid = [] { return std::unexpected(std::string("input contains invalid characters")); };
  const auto out_of_range = [] { return std::unexpected(std::string("input is out of range")); };

  // Reads exactly `count` digits.
  const auto digits = [&](int count, int& value) -> int {
    // The result is 0 on success, 1 when the text ends early and 2 on a wrong character; fail()
    // turns the code into the error text.
    value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos >= text.size()) return 1;
      const char c = text[pos];
      if (c < '0' || c > '9') return 2;
      value = value * 10 + (c - '0');
      ++pos;
    }
    return 0;
  };
  const auto expect = [&](auto accept) -> int {
    if (pos >= text.size()) return 1;
    if (!accept(text[pos])) return 2;
    ++pos;
    return 0;
  };
  const auto fail = [&](int code) -> TextResult<system_clock::time_point> {
    if (code == 1) return premature();
    return invalid();
  };

  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int r = 0;
  // Short-circuiting stops at the first non-zero code, which r still holds for fail().
  if ((r = digits(4, y)) || (r = expect([](char c) { return c == '-'; })) || (r = digits(2, mo)) ||
      (r = expect([](char c) { return c == '-'; })) || (r = digits(2, d)) ||
      (r = expect([](char c) { return c == 'T' || c == 't' || c == ' '; })) || (r = digits(2, h)) ||
      (r = expect([](char c) { return c == ':'; })) || (r = digits(2, mi)) ||
      (r = expect([](char c) { return c == ':'; })) || (r = digits(2, s))) {
    return fail(r);
  }

  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but not added, which keeps nanos below one second.
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return pos >= text.size() ? premature() : invalid();
    // Scales to nanoseconds: ".5" reads as 5, and eight multiplications make it 500'000'000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  if (pos >= text.size()) return premature();
  int offset_minutes = 0;
  const char zone = text[pos];
  if (zone == 'Z' || zone == 'z') {
    ++pos;
  } else if (zone == '+' || zone == '-') {
    ++pos;
    int oh = 0, om = 0;
    if ((r = digits(2, oh)) || (r = expect([](char c) { return c == ':'; })) || (r = digits(2, om))) return fail(r);
    if (oh > 23 || om > 59) return out_of_range();
    offset_minutes = (oh * 60 + om) * (zone == '-' ? -1 : 1);
  } else {
    return invalid();
  }
  if (pos != text.size()) return std::unexpected(std::string("trailing input"));

  // A leap second (60) counts as the last second of its minute.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 60) return out_of_range();
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return out_of_range();
  if (s == 60) {
    s = 59;
    nanos += 1'000'000'000;
  }
  const auto local = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos};
  // A positive offset means local time is ahead of UTC, so it is subtracted: 01:30+02:00 becomes
  // 23:30 of the day before.
  return time_point_cast<system_clock::duration>(local - minutes{offset_minutes});
}

std::string duration_text(nanoseconds duration) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  struct Unit {
    std::uint64_t size;
    const char* name;
    std::size_t digits;
  };
  static constexpr Unit units[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}};
  for (const auto& unit : units) {
    if (ns < unit.size) continue;
    std::string text = std::to_string(ns / unit.size);
    if (const auto rest = ns % unit.size; rest != 0) {
      std::string fraction = std::to_string(rest);
      // Puts back the leading zeros that to_string drops: 1'050'000 ns leaves a rest of 50'000,
      // padded to "050000" and trimmed to give "1.05ms".
      fraction.insert(0, unit.digits - fraction.size(), '0');
      fraction.erase(fraction.find_last_not_of('0') + 1);
      text += "." + fraction;
    }
    return text + unit.name;
  }
  return std::to_string(ns) + "ns";
}

}  // namespace pelio
