/*
 * Pins percent_encode: letters, digits and - . _ ~ stay, while other bytes, NUL included, become %
 * and two uppercase hex digits, so one Chinese character gives three escapes.
 */
#include "utils/percent.h"

#include <gtest/gtest.h>

namespace pelio {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  const struct {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"HK-01_a.b~Z9", "HK-01_a.b~Z9"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"http://x.test/?q=1&r=2#f", "http%3A%2F%2Fx.test%2F%3Fq%3D1%26r%3D2%23f"},
      {"100%", "100%25"},
      {"+,;", "%2B%2C%3B"},
      {"香港", "%E9%A6%99%E6%B8%AF"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
}

}  // namespace
}  // namespace pelio
