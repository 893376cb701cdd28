#include "country/country_index.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/unicode.h"

namespace pelio {
namespace {

std::string flag_of(std::string_view code) {
  std::string flag;
  for (const char letter : code) {
    const char32_t c = 0x1F1E6 + static_cast<char32_t>(letter - 'A');
    flag += static_cast<char>(0xF0);
    flag += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    flag += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    flag += static_cast<char>(0x80 | (c & 0x3F));
  }
  return flag;
}

std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST(CountryTable, RowsCodesFlagsAndAliases) {
  const std::vector<std::string_view> codes = {
      "HK", "TW", "MO", "CN", "JP", "KR", "SG", "MY", "TH", "VN", "ID", "PH", "IN", "PK", "BD", "LK", "MM", "KH",
      "LA", "MN", "NP", "KZ", "UZ", "BN", "GB", "DE", "FR", "NL", "RU", "IT", "ES", "CH", "SE", "NO", "DK", "FI",
      "PL", "BE", "AT", "IE", "PT", "CZ", "GR", "UA", "HU", "RO", "TR", "LU", "SK", "BG", "HR", "RS", "LT", "LV",
      "EE", "IS", "MD", "BY", "SI", "AL", "BA", "ME", "MK", "CY", "MT", "GE", "AM", "AZ", "US", "CA", "MX", "PA",
      "CR", "PR", "CU", "JM", "DO", "BS", "BR", "AR", "CL", "CO", "PE", "VE", "EC", "UY", "AE", "IL", "SA", "IR",
      "QA", "KW", "BH", "OM", "AU", "NZ", "ZA", "EG", "NG", "KE", "MA", "TN", "GH", "DZ", "LY", "TZ", "ET", "UG"};
  const auto table = country_table();
  ASSERT_EQ(table.size(), codes.size());
  std::size_t total = 0;
  std::map<std::string_view, std::string_view> owner;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const CountryEntry& row = table[i];
    SCOPED_TRACE(row.code);
    EXPECT_EQ(row.code, codes[i]);
    EXPECT_EQ(row.flag, flag_of(row.code));
    EXPECT_GE(row.aliases.size(), 3u);
    EXPECT_LE(row.aliases.size(), 16u);
    // The Chinese name leads, except for Saudi Arabia whose short form comes first.
    EXPECT_EQ(row.aliases[row.code == "SA" ? 1 : 0], row.name);
    for (const std::string_view alias : row.aliases) {
      EXPECT_GE(chars(alias), 2u) << alias;
      const auto [it, added] = owner.emplace(alias, row.code);
      EXPECT_TRUE(added) << alias << " is in " << it->second << " and " << row.code;
    }
    total += row.aliases.size();
  }
  EXPECT_EQ(total, 447u);
  EXPECT_EQ(fallback_country().code, "OTHER");
  EXPECT_EQ(fallback_country().name, "其他");
  EXPECT_EQ(fallback_country().flag, "\U0001F310");
}

TEST(CountryTable, RowsGivenInFull) {
  const std::map<std::string_view, std::pair<std::string_view, std::vector<std::string_view>>> rows = {
      {"HK", {"香港", {"香港", "中国香港", "中國香港", "Hong Kong", "HongKong", "Hongkong"}}},
      {"TW", {"台湾", {"台湾", "台灣", "中国台湾", "中國台灣", "Taiwan"}}},
      {"MO", {"澳门", {"澳门", "澳門", "中国澳门", "中國澳門", "Macau", "Macao"}}},
      {"CN", {"中国", {"中国", "中國", "China", "CHN"}}},
      {"JP", {"日本", {"日本", "Japan", "JPN", "Tokyo", "东京"}}},
      {"KR", {"韩国", {"韩国", "南韩", "Korea", "South Korea", "KOR", "Seoul", "首尔"}}},
      {"GB", {"英国", {"英国", "UK", "United Kingdom", "Britain", "England", "GBR", "London", "伦敦"}}},
      {"US",
       {"美国",
        {"美国", "USA", "United States", "America", "Los Angeles", "洛杉矶", "New York", "纽约", "San Jose", "Seattle",
         "西雅图", "Chicago", "芝加哥", "Dallas", "Silicon Valley", "硅谷"}}},
      {"AE", {"阿联酋", {"阿联酋", "迪拜", "UAE", "Dubai", "United Arab Emirates"}}},
      {"SA", {"沙特阿拉伯", {"沙特", "沙特阿拉伯", "Saudi", "Saudi Arabia", "SAU"}}},
      {"AU", {"澳大利亚", {"澳大利亚", "澳洲", "Australia", "AUS", "Sydney", "悉尼", "Melbourne", "墨尔本"}}},
  };
  for (const CountryEntry& row : country_table()) {
    const auto it = rows.find(row.code);
    if (it == rows.end()) continue;
    EXPECT_EQ(row.name, it->second.first) << row.code;
    EXPECT_EQ(std::vector<std::string_view>(row.aliases.begin(), row.aliases.end()), it->second.second) << row.code;
  }
}

TEST(CountryIndex, AliasListLongestFirstThenTableOrder) {
  const auto aliases = CountryIndex::instance().aliases();
  ASSERT_EQ(aliases.size(), 447u);
  EXPECT_EQ(aliases.front().alias, "United Arab Emirates");
  // Position of each alias in the table, to check that ties keep table order.
  std::map<std::string_view, std::pair<std::size_t, std::size_t>> place;
  const auto table = country_table();
  for (std::size_t r = 0; r < table.size(); ++r) {
    for (std::size_t a = 0; a < table[r].aliases.size(); ++a) place[table[r].aliases[a]] = {r, a};
  }
  for (std::size_t i = 1; i < aliases.size(); ++i) {
    const auto& before = aliases[i - 1];
    const auto& after = aliases[i];
    ASSERT_GE(chars(before.alias), chars(after.alias)) << before.alias << " / " << after.alias;
    if (chars(before.alias) == chars(after.alias)) {
      EXPECT_LT(place[before.alias], place[after.alias]) << before.alias << " / " << after.alias;
    }
  }
}

TEST(CountryIndex, CodeAndFlagMaps) {
  const CountryIndex& index = CountryIndex::instance();
  ASSERT_NE(index.find_code("HK"), nullptr);
  EXPECT_EQ(index.find_code("HK")->code, "HK");
  ASSERT_NE(index.find_code("hk"), nullptr);
  EXPECT_EQ(index.find_code("hk")->name, "香港");
  EXPECT_EQ(index.find_code("Hk"), nullptr);
  EXPECT_EQ(index.find_code("XX"), nullptr);
  ASSERT_NE(index.find_flag(flag_of("JP")), nullptr);
  EXPECT_EQ(index.find_flag(flag_of("JP"))->code, "JP");
  EXPECT_EQ(index.find_flag(flag_of("XX")), nullptr);
}

TEST(MatchNodeCountry, Names) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"中国香港 01", "HK"},            // the longer alias beats 中国
      {"香港日本", "HK"},               // equal length: the earlier row
      {flag_of("JP") + " 01", "JP"},   // a flag and digits
      {flag_of("US"), "US"},
      {"Relay IN Tokyo", "IN"},        // a capital code wins over every alias
      {"NO 1 Japan", "NO"},
      {"Japan-US-02", "US"},
      {"Relay in Tokyo", "JP"},        // lower-case words are never codes
      {"no 1 Japan", "JP"},
      {"Hk-02", "OTHER"},
      {"de", "OTHER"},                 // French "of"
      {"usa 01", "OTHER"},             // a code-form alias counts in capitals only
      {"\uFB01 01", "OTHER"},         // the ligature "ﬁ" is no capital code
      {"Frankfurt am Main", "DE"},     // "am" is no code; the city alias decides
      {"AzadNet.t.me", "OTHER"},
      {"Bucharest 01", "OTHER"},       // "EST" inside a word is no code
      {"HK01", "HK"},                  // digits may touch a code
      {"01HK", "OTHER"},               // capitals right after a digit are a unit ("100GB")
      {"US_1234", "US"},               // so may punctuation
      {"JPN-3", "JP"},                 // a three-letter code alias
      {"[USA]", "US"},
      {"\U0001F525HK\U0001F525", "HK"},  // and emoji
      {flag_of("HK") + " Hong Kong", "HK"},
      {"HKG 01", "OTHER"},             // three capitals are no two-letter code
      {"IEPL-JP", "JP"},               // "IE" runs on into "P"
      {"\u00C9US 01", "OTHER"},        // a letter of any script makes it part of a word
      {"\u4E13\u7EBFJP01", "OTHER"},   // CJK characters are letters too
      {"\u9999\u6E2FUS", "HK"},        // ... so the alias 香港 decides
      {"Ukraine 02", "UA"},            // "UK" inside a word is no code
      {"日本01", "JP"},
      {"Indianapolis", "IN"},          // "India" inside the word
      {"singapore 03", "SG"},          // lower case matches through upper-casing
      {"SINGAPORE", "SG"},
      {"美国 洛杉矶 IPLC", "US"},
      {"Belarus Minsk", "BY"},         // longer than RUS inside it
      {"Americano", "US"},
      {"台灣 01", "TW"},
      {"Frankfurt " + flag_of("DE"), "DE"},
      {flag_of("SG") + " 香港", "SG"},   // flags come before aliases
      {"Unknown", "OTHER"},
      {"", "OTHER"},
      {"剩余流量：100GB", "OTHER"},
  };
  for (const auto& [name, code] : cases) {
    EXPECT_EQ(match_node_country(name).code, code) << name;
  }
}

// The matching rule written out plainly: every alias in list order, each of the three tests.
// The index searches smarter; both must agree on every name.
std::string_view reference_match(std::string_view name) {
  const auto table = country_table();
  // Every character with its byte offset, to look at the neighbours of a run of capitals.
  std::vector<std::pair<std::size_t, char32_t>> chars_at;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t at = i;
    chars_at.emplace_back(at, text::detail::next_char(name, i));
  }
  auto capital = [](char32_t c) { return c >= 'A' && c <= 'Z'; };
  // Every code in the name: a stretch of 2 or 3 capitals with no letter on either side and no
  // ASCII digit before it.
  std::vector<std::string> codes;
  for (std::size_t k = 0; k < chars_at.size(); ++k) {
    for (std::size_t length = 2; length <= 3 && k + length <= chars_at.size(); ++length) {
      bool all = true;
      for (std::size_t m = k; m < k + length; ++m) all = all && capital(chars_at[m].second);
      if (!all) continue;
      const bool before = k > 0 && (text::is_alphabetic(chars_at[k - 1].second) ||
                                    (chars_at[k - 1].second >= '0' && chars_at[k - 1].second <= '9'));
      const bool after = k + length < chars_at.size() && text::is_alphabetic(chars_at[k + length].second);
      if (!before && !after) codes.emplace_back(name.substr(chars_at[k].first, length));
    }
  }
  for (const auto& code : codes) {
    for (const CountryEntry& row : table) {
      if (code == row.code) return row.code;
    }
  }
  std::vector<std::string> words;
  text::for_each_word(name, [&](std::string_view w) {
    words.emplace_back(w);
    return false;
  });
  std::size_t best_at = std::string_view::npos;
  std::string_view best;
  for (const CountryEntry& row : table) {
    const std::size_t at = name.find(row.flag);
    if (at < best_at) best_at = at, best = row.code;
  }
  if (!best.empty()) return best;

  struct Item {
    std::string_view alias;
    std::string_view code;
  };
  std::vector<Item> list;
  for (const CountryEntry& row : table) {
    for (const auto alias : row.aliases) list.push_back({alias, row.code});
  }
  std::stable_sort(list.begin(), list.end(), [](const Item& a, const Item& b) { return chars(a.alias) > chars(b.alias); });
  const std::string upper_name = text::to_upper(name);
  auto ascii_equal = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
      if (x != y) return false;
    }
    return true;
  };
  for (const Item& item : list) {
    const bool code_form = (item.alias.size() == 2 || item.alias.size() == 3) &&
                           std::all_of(item.alias.begin(), item.alias.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (code_form) {
      if (std::find(codes.begin(), codes.end(), item.alias) != codes.end()) return item.code;
      continue;
    }
    const bool word_hit = std::any_of(words.begin(), words.end(), [&](const auto& w) { return ascii_equal(w, item.alias); });
    if (word_hit || name.find(item.alias) != std::string_view::npos ||
        upper_name.find(text::to_upper(item.alias)) != std::string::npos) {
      return item.code;
    }
  }
  return "OTHER";
}

TEST(MatchNodeCountry, AgreesWithThePlainRuleOnManyNames) {
  std::vector<std::string> pieces;
  for (const CountryEntry& row : country_table()) {
    for (const auto alias : row.aliases) {
      std::string lower(alias);
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      pieces.emplace_back(alias);
      pieces.push_back(lower);
      pieces.push_back(text::to_upper(alias));
    }
    pieces.push_back(flag_of(row.code));
    pieces.emplace_back(row.code);
  }
  for (const char* noise : {" ", "-", "01", "|", "x", "IPLC", "专线", "\U0001F525", "ß", "Ω", "·", "v2", "\uFB01", "é"}) {
    pieces.emplace_back(noise);
  }
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(1, 4);
  int checked = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string name;
    for (int k = count(random); k > 0; --k) name += pieces[pick(random)];
    // Several flags in one name may resolve either way; leave those out.
    int flags = 0;
    for (std::size_t at = name.find("\xF0\x9F\x87"); at != std::string::npos; at = name.find("\xF0\x9F\x87", at + 1)) ++flags;
    if (flags > 2) continue;
    ASSERT_EQ(match_node_country(name).code, reference_match(name)) << name;
    ++checked;
  }
  EXPECT_GT(checked, 10000);
}

}  // namespace
}  // namespace pelio
