/*
 * Pins the exact results and error texts of the base64, hex, XOR and UTF-8 helpers with tables of
 * inputs. Valid input is checked in both directions where there is an inverse, and faulty input
 * must give the full message with its offset. The messages are compared word for word, so
 * rewording one in the helpers breaks these tests.
 */
#include <gtest/gtest.h>

#include "utils/base64.h"
#include "utils/bytes.h"
#include "utils/utf8.h"

namespace pelio {
namespace {

// The plain lengths cover all three remainders modulo 3, which give no, two or one padding sign.
// The two vectors with high bytes produce "/" and "+", the symbols in which the standard alphabet
// differs from the URL-safe one.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
      {"\xfb\xef", "++8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, plain);
  }
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  // Cutting 0 to 3 bytes leaves 256, 255, 254 and 253 bytes, so long binary input also meets each
  // padding case.
  for (std::size_t cut = 0; cut < 4; ++cut) {
    const std::string part = all_bytes.substr(cut);
    EXPECT_EQ(base64_decode(base64_encode(part)).value(), part);
  }
}

// The symbol number is the byte's decimal value and the offset counts from 0. Misplaced padding is
// reported at the first "=", not at what follows it: "Zg=A" fails at offset 2. Spare bits must be
// zero: "Zh==" carries 12 bits for one byte, and "h" (value 33, binary 100001) sets the lowest of
// the four left over, where "g" (32) sets none.
TEST(Base64, RefusesEverythingButTheCanonicalFormWithTheReportedTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9v\n", "Invalid symbol 10, offset 4."},          // a trailing line feed
      {"Zm9vYmFy\r\n", "Invalid symbol 13, offset 8."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},           // white space inside
      {"=Zm9", "Invalid symbol 61, offset 0."},            // padding first
      {"Z===", "Invalid symbol 61, offset 1."},            // padding after one symbol
      {"Zg=A", "Invalid symbol 61, offset 2."},            // a symbol after padding
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},        // padding inside the text
      {"Zm9vYg===", "Invalid symbol 61, offset 6."},
      {"Zm9v-_", "Invalid symbol 45, offset 4."},          // the URL-safe alphabet
      {"Zm9vY", "Invalid input length: 5"},
      {"Z", "Invalid input length: 1"},
      {"Zm9vYg", "Invalid padding"},                       // padding missing
      {"Zm9vYg=", "Invalid padding"},                      // padding short
      {"Zm8", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},      // spare bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
  };
  for (const auto& [text, error] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), error) << text;
  }
}

TEST(Bytes, HexAndRepeatingKeyXor) {
  // The explicit length 3 is needed because the literal starts with a zero byte, which would
  // otherwise end the string at once.
  EXPECT_EQ(hex_encode(std::string("\x00\x7f\xff", 3) + "a"), std::string("007fff61"));
  EXPECT_EQ(hex_decode("007FfF61").value(), std::string("\x00\x7f\xff", 3) + "a");
  EXPECT_EQ(hex_decode("abc").error(), "Odd number of digits");
  EXPECT_EQ(hex_decode("0g").error(), "Invalid character 'g' at position 1");

  // 29 bytes of data against a 3-byte key end in the middle of a key repetition, so the last byte
  // uses key[1].
  const std::string key = "k3y";
  const std::string data = "some longer data than the key";
  const std::string mixed = xor_with_key(data, key);
  ASSERT_EQ(mixed.size(), data.size());
  for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(mixed[i], static_cast<char>(data[i] ^ key[i % 3]));
  EXPECT_EQ(xor_with_key(mixed, key), data);
}

// One U+FFFD stands for the longest valid start of a broken sequence. After E0 the byte 80 is not
// allowed, so each of the two is replaced alone, while E2 82 is a good start cut short by "x" and
// gives a single replacement. A sequence cut off by the end of the text is called incomplete
// instead of invalid.
TEST(Utf8, ReportsTheFirstFaultAndReplacesInvalidSequences) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: valid
    std::string lossy;
  };
  const Case cases[] = {
      {"plain \xc3\xa9 \xf0\x9f\x98\x80", "", "plain \xc3\xa9 \xf0\x9f\x98\x80"},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2", "ab\xef\xbf\xbd"},
      {"a\xe0\x80x", "invalid utf-8 sequence of 1 bytes from index 1", "a\xef\xbf\xbd\xef\xbf\xbdx"},  // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0", "\xef\xbf\xbdx"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0", "\xef\xbf\xbdx"},
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2", "ok\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",  // above U+10FFFF
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    const auto checked = check_utf8(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.bytes;
    } else {
      ASSERT_FALSE(checked) << c.bytes;
      EXPECT_EQ(checked.error().text(), c.error);
    }
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

}  // namespace
}  // namespace pelio
