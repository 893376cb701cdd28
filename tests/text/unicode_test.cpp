#include "text/unicode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/debug_text.h"

namespace pelio::text {
namespace {

TEST(Unicode, TrimRemovesEveryWhiteSpaceCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {" cn ", "cn"},
      {"\t\r\n cn\v\f", "cn"},
      {"\u3000cn\u00A0", "cn"},       // ideographic and no-break spaces
      {"\u2009c n\u205F", "c n"},     // inner space stays
      {"\u200Bcn", "\u200Bcn"},       // zero-width space is no white space
      {"", ""},
      {" \u3000 ", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trim_white_space(input), expected) << input;
}

TEST(Unicode, UpperCaseUsesTheFullMapping) {
  EXPECT_EQ(to_upper("hong kong 01"), "HONG KONG 01");
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_upper("\uFB01"), "FI");
  EXPECT_EQ(to_upper("istanbul"), "ISTANBUL");  // no Turkish dotted I: the root locale
  EXPECT_EQ(to_upper("香港 🇭🇰 é"), "香港 🇭🇰 É");
}

TEST(Unicode, WordsAreRunsOfLettersAndDigits) {
  std::vector<std::string> words;
  for_each_word("🇭🇰香港01|HK-02 \uFB01 Ⅻ x²", [&](std::string_view word) {
    words.emplace_back(word);
    return false;
  });
  // CJK ideographs, Roman numerals (Nl) and superscripts (No) are word characters; emoji are not.
  EXPECT_EQ(words, (std::vector<std::string>{"香港01", "HK", "02", "\uFB01", "Ⅻ", "x²"}));

  int seen = 0;
  EXPECT_TRUE(for_each_word("a b c", [&](std::string_view) { return ++seen == 2; }));
  EXPECT_EQ(seen, 2);
}

TEST(Quote, PathsInLogLines) {
  EXPECT_EQ(pelio::debug_quoted("/home/u/geoip.metadb"), "\"/home/u/geoip.metadb\"");
  EXPECT_EQ(pelio::debug_quoted("C:\\Users\\u \"x\""), "\"C:\\\\Users\\\\u \\\"x\\\"\"");
}

}  // namespace
}  // namespace pelio::text
