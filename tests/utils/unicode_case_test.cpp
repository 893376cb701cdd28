// Full Unicode lower-casing, as the group-type, host and level comparisons use it.

#include <gtest/gtest.h>

#include "utils/unicode_case.h"

namespace pelio {
namespace {

TEST(UnicodeCase, LowerCasesBeyondAscii) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"URLTest", "urltest"},
           Case{"FALLBAC\u212A", "fallback"},  // the Kelvin sign becomes an ASCII k
           Case{"\u0130stanbul", "i\u0307stanbul"},  // dotted capital I: i and a combining dot
           Case{"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
           Case{"API.Example.COM", "api.example.com"},
           Case{"", ""},
           Case{"\xFF" "A", "\xEF\xBF\xBD" "a"},  // invalid bytes become U+FFFD
       }) {
    EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace pelio
