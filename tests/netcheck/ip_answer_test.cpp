// The reader of IP-lookup answers (every shape and the order its rules are tried in) and the
// Chinese country names.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "netcheck/ip_answer.h"
#include "netcheck/netcheck_fixture.h"

namespace pelio {
namespace {

// An expected value of nullopt means that the text must give no result at all, not a result with
// empty fields.
struct Case {
  const char* name;
  std::string text;
  std::optional<PublicAddressInfo> expected;
};

// For shapes that give only the address; the other four fields stay without a value.
std::optional<PublicAddressInfo> ip_only(std::string ip) { return PublicAddressInfo{std::move(ip), {}, {}, {}, {}}; }

// Takes the fields in the struct's order: address, country, country code, city, isp. Passing {}
// leaves a field absent, which differs from an empty string.
std::optional<PublicAddressInfo> info(std::string ip, std::optional<std::string> country,
                                      std::optional<std::string> code, std::optional<std::string> city,
                                      std::optional<std::string> isp) {
  return PublicAddressInfo{std::move(ip), std::move(country), std::move(code), std::move(city), std::move(isp)};
}

TEST(ParseIpResponse, EveryShapeAndTheOrderOfItsRules) {
  // Some rows turn on one detail. In the Chinese page the first word with a dot is the candidate,
  // so v1.2 is tried, is no address, and ends the search before 203.0.113.7. An isp of the wrong
  // type inside connection falls back to the top-level isp, giving Top, but an org that is not
  // text does not fall back to isp. The org shape puts its country DE into both country and code.
  // Plain text and origin must hold a real address, while ip and query are taken as they stand,
  // spaces included.
  const Case cases[] = {
      // JSONP of the time-check service.
      {"jsonp", "QZOutputJson={\"t\":\"1700000000\",\"ip\":\"203.0.113.7\",\"pos\":\"JP\"};", ip_only("203.0.113.7")},
      {"jsonp ip unchecked", "QZOutputJson={\"ip\":\"not an address\"};", ip_only("not an address")},
      {"jsonp without brace", "QZOutputJson=nothing;", std::nullopt},
      {"jsonp braces reversed", "QZOutputJson=} and {", std::nullopt},
      {"jsonp ip not a string", "QZOutputJson={\"ip\":7};", std::nullopt},
      {"jsonp not json inside", "QZOutputJson={ip: 1};", std::nullopt},
      // The JSONP rule comes first, even for an otherwise valid object.
      {"jsonp name inside an object", "{\"ip\":\"203.0.113.7\",\"note\":\"QZOutputJson\"}", ip_only("203.0.113.7")},
      {"jsonp name in text", "QZOutputJson 203.0.113.7", std::nullopt},
      // Plain text.
      {"bare address", " 203.0.113.7\n", ip_only("203.0.113.7")},
      {"bare ipv6", "2001:db8::7\r\n", ip_only("2001:db8::7")},
      {"unicode spaces around", "\xE3\x80\x80" "203.0.113.7" "\xC2\xA0", ip_only("203.0.113.7")},
      {"not an address", "hello world", std::nullopt},
      {"address with port", "203.0.113.7:80", std::nullopt},
      {"empty", "", std::nullopt},
      {"only spaces", " \n\t", std::nullopt},
      // The Chinese text page.
      {"chinese page", "当前 IP：203.0.113.7  来自于：日本 东京", std::nullopt},
      {"chinese page spaced", "当前 IP 203.0.113.7 来自于：日本", ip_only("203.0.113.7")},
      {"chinese page trailing label", "当前 IP: 203.0.113.7来自于 日本", ip_only("203.0.113.7")},
      {"chinese page first dotted word", "当前 IP v1.2 203.0.113.7", std::nullopt},
      {"chinese page no dotted word", "当前 IP 未知", std::nullopt},
      {"chinese page ideographic space", "当前 IP\xE3\x80\x80" "198.51.100.1\xE3\x80\x80" "来自", ip_only("198.51.100.1")},
      // JSON that is not an object.
      {"json string", "\"203.0.113.7\"", std::nullopt},
      {"json array", "[\"203.0.113.7\"]", std::nullopt},
      {"json number", "203", std::nullopt},
      {"json null", "null", std::nullopt},
      // origin.
      {"origin list", "{\"origin\":\"203.0.113.7, 198.51.100.1\"}", ip_only("203.0.113.7")},
      {"origin spaced", "{\"origin\":\"  203.0.113.7  \"}", ip_only("203.0.113.7")},
      {"origin no address", "{\"origin\":\"somewhere\"}", std::nullopt},
      {"origin no address then ip", "{\"origin\":\"somewhere\",\"ip\":\"203.0.113.9\"}", ip_only("203.0.113.9")},
      {"origin wins over query", "{\"query\":\"198.51.100.1\",\"origin\":\"203.0.113.7\"}", ip_only("203.0.113.7")},
      {"origin not a string", "{\"origin\":7,\"ip\":\"203.0.113.9\"}", ip_only("203.0.113.9")},
      // query.
      {"query", "{\"status\":\"success\",\"country\":\"Japan\",\"countryCode\":\"JP\",\"city\":\"Tokyo\",\"isp\":\"Example\","
                "\"query\":\"203.0.113.7\"}",
       info("203.0.113.7", "Japan", "JP", "Tokyo", "Example")},
      {"query unchecked", "{\"query\":\" not checked \"}", ip_only(" not checked ")},
      {"query non-strings dropped", "{\"query\":\"203.0.113.7\",\"country\":1,\"city\":null}", ip_only("203.0.113.7")},
      {"query not a string ends", "{\"query\":7,\"ip\":\"203.0.113.7\"}", std::nullopt},
      {"query beats connection", "{\"query\":\"203.0.113.7\",\"ip\":\"198.51.100.1\",\"connection\":{\"isp\":\"C\"}}",
       ip_only("203.0.113.7")},
      // connection.
      {"connection", "{\"ip\":\"203.0.113.7\",\"country\":\"Japan\",\"country_code\":\"JP\",\"city\":\"Osaka\","
                     "\"connection\":{\"isp\":\"Conn\"},\"isp\":\"Top\"}",
       info("203.0.113.7", "Japan", "JP", "Osaka", "Conn")},
      {"connection isp not text", "{\"ip\":\"203.0.113.7\",\"connection\":{\"isp\":5},\"isp\":\"Top\"}",
       info("203.0.113.7", {}, {}, {}, "Top")},
      {"connection not an object", "{\"ip\":\"203.0.113.7\",\"connection\":\"x\",\"org\":\"O\"}", ip_only("203.0.113.7")},
      {"connection without ip", "{\"connection\":{},\"org\":\"O\"}", std::nullopt},
      // org.
      {"org", "{\"ip\":\"203.0.113.7\",\"country\":\"DE\",\"city\":\"Berlin\",\"org\":\"AS64500 Example\"}",
       info("203.0.113.7", "DE", "DE", "Berlin", "AS64500 Example")},
      {"org not text", "{\"ip\":\"203.0.113.7\",\"country\":\"DE\",\"org\":1,\"isp\":\"I\"}",
       info("203.0.113.7", "DE", "DE", {}, {})},
      {"org ip not a string", "{\"ip\":1,\"org\":\"O\"}", std::nullopt},
      // The generic reader.
      {"ip only", "{\"ip\":\"203.0.113.7\"}", ip_only("203.0.113.7")},
      {"ip unchecked", "{\"ip\":\"not an address\"}", ip_only("not an address")},
      {"geo fields", "{\"ip\":\"203.0.113.7\",\"country\":\"Japan\",\"country_code\":\"JP\",\"city\":\"Kyoto\",\"isp\":\"I\"}",
       info("203.0.113.7", "Japan", "JP", "Kyoto", "I")},
      {"no ip", "{\"address\":\"203.0.113.7\"}", std::nullopt},
      {"object with trailing text", "{\"ip\":\"203.0.113.7\"} x", std::nullopt},
      {"object with spaces around", "\n {\"ip\":\"203.0.113.7\"} \n", ip_only("203.0.113.7")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ip_response(c.text), c.expected) << c.name;
  }
}

TEST(ParseIpResponse, WrittenWithEveryKeyAndNulls) {
  // Compared as text: absent fields must be written as null, not left out, and the keys must keep
  // this order. The country code is written as countryCode, although some of the answers read
  // above spell it country_code.
  EXPECT_EQ(public_address_json(PublicAddressInfo{"203.0.113.7", {}, "JP", {}, "I"}).dump(),
            R"({"ip":"203.0.113.7","country":null,"countryCode":"JP","city":null,"isp":"I"})");
}

TEST(CountryNameZh, TableAndFallbacks) {
  // The lookup ignores case, as jp and Us show. A code without an entry comes back in upper case
  // whatever its length: usa gives USA, and the empty code stays empty. Upper-casing works on
  // Unicode characters, not on bytes, and may lengthen the text: ß becomes SS.
  const std::pair<std::string, std::string> cases[] = {
      {"jp", "日本"}, {"Us", "美国"}, {"CN", "中国"}, {"HK", "香港"}, {"TW", "台湾"}, {"MO", "澳门"},
      {"SG", "新加坡"}, {"GB", "英国"}, {"RU", "俄罗斯"}, {"AU", "澳大利亚"}, {"ID", "印度尼西亚"},
      {"AE", "阿联酋"}, {"IL", "以色列"}, {"MX", "墨西哥"}, {"AR", "阿根廷"}, {"ZA", "南非"},
      // Outside the table: the code in upper case, even where the country table has a name.
      {"XK", "XK"}, {"pk", "PK"}, {"usa", "USA"}, {"", ""}, {"ß", "SS"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(country_name_zh(code), name) << code;
}

}  // namespace
}  // namespace pelio
