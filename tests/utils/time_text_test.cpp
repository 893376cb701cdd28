/*
 * Checks the conversion of time points to RFC 3339 text and back, and the short text form of
 * durations. Writing takes a digit count and a choice between Z and +00:00; parsing takes any
 * offset and yields the UTC instant. The round trip ties the two together, and malformed input is
 * compared by its exact error text.
 */
#include <gtest/gtest.h>

#include "kit/fake_clock.h"
#include "utils/time_text.h"

namespace pelio {
namespace {

using namespace std::chrono;
using test::utc_time;

TEST(TimeText, WritesZeroThreeSixOrNineDigitsInBothOffsetForms) {
  const auto t = utc_time(2025, 1, 31, 8, 15, 42, nanoseconds{123456789});
  // Surplus digits are cut, not rounded: six digits of .123456789 give .123456, where rounding
  // would give .123457.
  const std::tuple<int, bool, std::string_view> cases[] = {
      {0, true, "2025-01-31T08:15:42Z"},
      {3, true, "2025-01-31T08:15:42.123Z"},
      {6, true, "2025-01-31T08:15:42.123456Z"},
      {9, true, "2025-01-31T08:15:42.123456789Z"},
      {0, false, "2025-01-31T08:15:42+00:00"},
      {3, false, "2025-01-31T08:15:42.123+00:00"},
      {6, false, "2025-01-31T08:15:42.123456+00:00"},
      {9, false, "2025-01-31T08:15:42.123456789+00:00"},
  };
  for (const auto& [digits, z, text] : cases) EXPECT_EQ(rfc3339_utc(t, digits, z), text) << digits << z;
  // Before 1970 and on a leap day.
  EXPECT_EQ(rfc3339_utc(utc_time(1969, 12, 31, 23, 59, 59, milliseconds{5}), 3, true), "1969-12-31T23:59:59.005Z");
  EXPECT_EQ(rfc3339_utc(utc_time(2024, 2, 29, 0, 0, 0), 0, false), "2024-02-29T00:00:00+00:00");
}

TEST(TimeText, AutomaticDigitsShowEveryNonZeroDigit) {
  // The fraction grows in groups of three, so 120 ms is written .120 and 123456700 ns needs all
  // nine digits, trailing zeros included.
  const std::pair<nanoseconds, std::string_view> cases[] = {
      {nanoseconds{0}, "2026-01-02T03:04:05Z"},
      {milliseconds{120}, "2026-01-02T03:04:05.120Z"},
      {microseconds{123456}, "2026-01-02T03:04:05.123456Z"},
      {nanoseconds{123456700}, "2026-01-02T03:04:05.123456700Z"},
      {nanoseconds{1}, "2026-01-02T03:04:05.000000001Z"},
  };
  for (const auto& [fraction, text] : cases) {
    EXPECT_EQ(rfc3339_utc(utc_time(2026, 1, 2, 3, 4, 5, fraction), rfc3339_auto_digits, true), text);
  }
  EXPECT_EQ(rfc3339_utc(utc_time(2026, 1, 2, 3, 4, 5, milliseconds{120}), rfc3339_auto_digits, false),
            "2026-01-02T03:04:05.120+00:00");
}

TEST(TimeText, ParsesAnyOffsetIntoUtc) {
  const auto expected = utc_time(2025, 1, 31, 8, 15, 42, milliseconds{500});
  // The offset is subtracted: 02:45:42.5 at -05:30 is 08:15:42.5 UTC, and 07:15 on 1 February at
  // +23:00 falls back to 31 January.
  const std::string_view same_instant[] = {
      "2025-01-31T08:15:42.5Z",
      "2025-01-31t08:15:42.500z",
      "2025-01-31 08:15:42.500000000Z",
      "2025-01-31T08:15:42.500+00:00",
      "2025-01-31T08:15:42.500-00:00",
      "2025-01-31T09:15:42.5+01:00",
      "2025-01-31T02:45:42.5-05:30",
      "2025-02-01T07:15:42.5+23:00",
      "2025-01-31T08:15:42.500000000999Z",  // digits beyond nanoseconds are cut
  };
  for (auto text : same_instant) {
    auto parsed = parse_rfc3339(text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << text;
  }
  // Written and read back: the instant cut to the written precision.
  const auto t = utc_time(2031, 7, 9, 10, 11, 12, nanoseconds{987654321});
  const std::pair<int, system_clock::time_point> precisions[] = {
      {0, floor<seconds>(t)}, {3, floor<milliseconds>(t)}, {6, floor<microseconds>(t)}, {9, t}};
  for (const auto& [digits, cut] : precisions) {
    for (bool z : {true, false}) EXPECT_EQ(parse_rfc3339(rfc3339_utc(t, digits, z)).value(), cut) << digits << z;
  }
}

TEST(TimeText, RefusesMalformedText) {
  // Text that stops early, a missing offset included, differs from text with a wrong character.
  // Range errors follow the calendar, as 2025 has no 29 February, and anything after a complete
  // timestamp is trailing input, even one space.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "premature end of input"},
      {"2025-01-31T08:15:42", "premature end of input"},
      {"2025-01-31T08:15:42.", "premature end of input"},
      {"2025-01-31", "premature end of input"},
      {"2025/01/31T08:15:42Z", "input contains invalid characters"},
      {"2025-01-31T08:15:42.Z", "input contains invalid characters"},
      {"2025-01-31T08:15:42+0100", "input contains invalid characters"},
      {"2025-01-31X08:15:42Z", "input contains invalid characters"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2025-02-29T00:00:00Z", "input is out of range"},
      {"2025-01-31T24:00:00Z", "input is out of range"},
      {"2025-01-31T08:15:42+24:00", "input is out of range"},
      {"2025-01-31T08:15:42Z ", "trailing input"},
      {"2025-01-31T08:15:42Zjunk", "trailing input"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

TEST(TimeText, DurationsInTheirLargestUnitWithEverySignificantDigit) {
  // Uses the largest unit, up to seconds in these cases, that leaves at least 1 before the point,
  // and drops trailing zeros: 312500 µs becomes 312.5ms. Zero has no such unit and is written in
  // nanoseconds.
  const std::pair<nanoseconds, std::string_view> cases[] = {
      {seconds{5}, "5s"},
      {milliseconds{5200}, "5.2s"},
      {nanoseconds{1'000'000'001}, "1.000000001s"},
      {microseconds{312500}, "312.5ms"},
      {milliseconds{100}, "100ms"},
      {nanoseconds{7250}, "7.25\u00b5s"},
      {nanoseconds{999}, "999ns"},
      {nanoseconds{0}, "0ns"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(duration_text(duration), text) << duration.count();
}

}  // namespace
}  // namespace pelio
