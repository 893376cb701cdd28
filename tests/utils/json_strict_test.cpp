/*
 * Pins the behaviour of the JSON readers and writers: the strict parser, the nesting check with
 * its limited parser, the record reader and the text output. Input texts are parsed, and either
 * the value is written back and compared or the error text is compared in full, including line and
 * column. Records are read through JsonNode, made either from a plain value, which gives errors
 * without a position, or from a parsed document, which adds one. The Demo and Inner records with
 * their two read functions serve the record tests, and some tests use the parser and the writer to
 * check each other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "utils/json_strict.h"
#include "utils/json_text.h"

namespace pelio {
namespace {

// Each text is parsed and written back, so the second column shows what the parser kept. "-0"
// becomes a double because an integer cannot hold the sign. A number too small for a double turns
// into 0.0, while one too large is refused in the next test. The surrogate pair joins into one
// four-byte character, and the escaped slash comes back plain.
TEST(JsonStrict, ReadsValuesKeepingKeyOrderAndNumberKinds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"( {"b":1,"a":[true,null,"x"],"c":{}} )", R"({"b":1,"a":[true,null,"x"],"c":{}})"},
      {"\r\n\t[ 1 , -2 , 3.5 ]\n", "[1,-2,3.5]"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},  // below the signed range: a double
      {"18446744073709551616", "1.8446744073709552e19"},  // beyond 64 bits: a double
      {"-0", "-0.0"},
      {"1E2", "100.0"},
      {"1e-400", "0.0"},
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t")", "\"\xc3\xa9\xf0\x9f\x98\x80/\\b\\f\\n\\r\\t\""},
  };
  for (const auto& [text, written] : cases) {
    auto parsed = parse_json_strict(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(json_to_text(*parsed), written) << text;
  }
  // The written text does not show how a number is stored, so the kind is asked for directly. In
  // this library is_number_integer also holds for unsigned values, which makes the first check the
  // narrower one.
  EXPECT_TRUE(parse_json_strict("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(parse_json_strict("-5")->is_number_integer());
  EXPECT_TRUE(parse_json_strict("-0")->is_number_float());
}

TEST(JsonStrict, RefusesWithThePositionOfTheFault) {
  // 127 open brackets are accepted and the 128th is refused, which is why the too_deep case below
  // fails at column 128.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_json_strict(deep_ok));

  const std::pair<std::string, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // byte-order mark
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"12a", "trailing characters at line 1 column 3"},
      {R"({"general":{},"general":{}})", "duplicate field `general` at line 1 column 23"},
      {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate field `a` at line 3 column 5"},
      {R"({"x":{"a":1,"b":2,"a":3}})", "duplicate field `a` at line 1 column 21"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"'a'", "expected value at line 1 column 1"},
      {too_deep, "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
    // The positioned parse refuses the same texts with the same words.
    auto document = parse_json_document(text);
    ASSERT_FALSE(document) << text;
    EXPECT_EQ(document.error(), error) << text;
  }
}

// Texts from pages and peers: nesting is refused before anything is built, wherever the deep
// part sits and whatever surrounds it.
TEST(JsonNesting, RefusesTextsNestedDeeperThanTheLimitBeforeParsing) {
  const std::string at_limit = std::string(json_nesting_limit, '[') + std::string(json_nesting_limit, ']');
  // Every level adds five bytes, the brace and the key with its colon, and the innermost value is
  // 1, so the text is valid JSON at exactly the limit.
  const std::string objects_at_limit = [] {
    std::string text;
    for (std::size_t i = 0; i < json_nesting_limit; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(json_nesting_limit, '}');
  }();
  struct Case {
    std::string what;
    std::string text;
    std::string error;  // empty: accepted
  };
  // The expected column is that of the bracket that opens level 257. In the "cmd" case the first
  // 28 bytes open one level and each further level takes five bytes, so the 256th inner brace
  // stands at 28 + 255 * 5 + 1 = 1304. Several texts are never closed, yet the nesting error is
  // reported and not a syntax error, because the check comes before the parse. The siblings case
  // opens 200000 brackets but never goes deeper than 201.
  const Case cases[] = {
      {"arrays at the limit", at_limit, ""},
      {"objects at the limit", objects_at_limit, ""},
      {"one array too many", "[" + at_limit + "]", "nesting deeper than 256 levels at line 1 column 257"},
      {"object members a hundred thousand deep", [] {
         std::string text = "{\"cmd\":\"get_version\",\"args\":";
         for (int i = 0; i < 100000; ++i) text += "{\"a\":";
         return text;
       }(), "nesting deeper than 256 levels at line 1 column 1304"},
      {"unclosed arrays a hundred thousand deep", std::string(100000, '['),
       "nesting deeper than 256 levels at line 1 column 257"},
      {"position counts lines", "{\n\"x\": " + std::string(300, '['), "nesting deeper than 256 levels at line 2 column 261"},
      {"brackets in strings", "[\"" + std::string(1000, '[') + "\"]", ""},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", ""},
      {"escaped backslash closes the string", "[\"\\\\\"," + std::string(300, '['), "nesting deeper than 256 levels at line 1 column 262"},
      {"siblings do not add up", [] {
         std::string text = "[";
         for (int i = 0; i < 1000; ++i) text += std::string(200, '[') + std::string(200, ']') + ",";
         return text + "1]";
       }(), ""},
  };
  // Both entry points get the same text: the check alone, and the parse that must refuse with the
  // same words.
  for (const auto& c : cases) {
    auto checked = check_json_nesting(c.text);
    auto parsed = parse_json_limited(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error();
      EXPECT_TRUE(parsed) << c.what << ": " << parsed.error();
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error(), c.error) << c.what;
      ASSERT_FALSE(parsed) << c.what;
      EXPECT_EQ(parsed.error(), c.error) << c.what;
    }
  }
  // A smaller limit for a caller that needs one.
  EXPECT_FALSE(check_json_nesting("[[[1]]]", 2));
  // The limit is inclusive: two levels pass with a limit of 2.
  EXPECT_TRUE(check_json_nesting("[[1]]", 2));
}

// Unlike the strict parser, this one accepts a repeated key. The last value wins but the key keeps
// its first place, so "b" is still written before "a".
TEST(JsonNesting, LimitedParseKeepsTheGeneralParsersRules) {
  auto parsed = parse_json_limited(R"({"b":1,"a":[true,null],"b":2})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->dump(), R"({"b":2,"a":[true,null]})");
  auto broken = parse_json_limited("{not json");
  ASSERT_FALSE(broken);
  // The syntax error comes from the JSON library, so only a fragment of its message is compared.
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
}

// Forty different keys come before the repeated one, so the check must still find a key that was
// seen 32 members earlier.
TEST(JsonStrict, LargeObjectsStillRefuseRepeatedKeys) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The loop leaves a comma at the end. It is cut off here to close the object, and kept below to
  // join the repeated key.
  EXPECT_TRUE(parse_json_strict(text.substr(0, text.size() - 1) + "}"));
  auto repeated = parse_json_strict(text + "\"k7\":0}");
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().starts_with("duplicate field `k7` at line 1 column ")) << repeated.error();
}

// A record with the field kinds the client's readers use.
struct Inner {
  std::string name;
};
// The defaults differ from the values used in the tests, so a field that was left alone can be
// told from one that was read. Inner covers a record nested in another.
struct Demo {
  std::uint16_t port = 0;
  std::string name = "default";
  std::optional<std::int64_t> price;
  std::vector<std::string> tags;
  Inner inner{"inner-default"};
};

JsonReadResult read_inner(const JsonNode& node, Inner& out) {
  const JsonField fields[] = {{"name", {}, true, json_into(out.name)}};
  return read_json_record(node, "struct Inner", fields);
}

// Allows the positional array form unless the caller passes another form; an empty form turns it
// off.
JsonReadResult read_demo(const JsonNode& node, Demo& out, JsonRecordForm form = {.allow_array = true}) {
  // Each entry gives the key, an optional second key, whether the field is required, and the
  // function that stores the value in out. The order matters: an array fills the fields in table
  // order, so moving an entry changes what positional input means. Only port is required, and the
  // nested record is read by a function that calls read_inner.
  const JsonField fields[] = {
      {"port", "listen_port", true, json_into(out.port)},
      {"name", {}, false, json_into(out.name)},
      {"price", {}, false, json_into(out.price)},
      {"tags", {}, false, json_into(out.tags)},
      {"inner", {}, false, [&out](const JsonNode& n) { return read_inner(n, out.inner); }},
  };
  return read_json_record(node, "struct Demo", fields, form);
}

TEST(JsonRecordReader, ReadsFieldsAndTakesDefaultsForMissingOnes) {
  Demo demo;
  // "extra" is not in the table and is skipped together with its nested content. A null leaves the
  // optional price empty, and the missing name keeps its default.
  const Json value = parse_json_strict(
                         R"({"extra":{"deep":[1,{"x":null}]},"port":7890,"price":null,"tags":["a","b"],"inner":{"name":"n"}})")
                         .value();
  ASSERT_TRUE(read_demo(JsonNode(value), demo));
  EXPECT_EQ(demo.port, 7890);
  EXPECT_EQ(demo.name, "default");
  EXPECT_FALSE(demo.price.has_value());
  EXPECT_EQ(demo.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(demo.inner.name, "n");

  // Three elements fill port, name and price. The two fields that are not reached are not
  // required, so the short array is accepted and they keep their defaults.
  Demo positional;
  ASSERT_TRUE(read_demo(JsonNode(parse_json_strict(R"([1,"x",5])").value()), positional));
  EXPECT_EQ(positional.port, 1);
  EXPECT_EQ(positional.name, "x");
  EXPECT_EQ(positional.price, 5);
  EXPECT_EQ(positional.inner.name, "inner-default");

  // The second key alone satisfies the required port field.
  Demo aliased;
  ASSERT_TRUE(read_demo(JsonNode(parse_json_strict(R"({"listen_port":9})").value()), aliased));
  EXPECT_EQ(aliased.port, 9);
}

TEST(JsonRecordReader, RefusesWithTheReportedTextsFromValueAndFromText) {
  struct Case {
    std::string_view input;
    std::string_view from_value;
    std::string_view from_text;
  };
  // Every input is read twice, with the expected text first without and then with a position. A
  // wrong scalar is reported at its last byte, but a wrong array or object at the byte before its
  // opening bracket: in {"port":[1]} the bracket is byte 9 and the column is 8. A missing field is
  // reported at the closing brace of its own record. A duplicate carries the main name even when
  // the second key caused it. For an array that is too long the two forms differ in wording: the
  // value form knows the length 6, the text form stops at the first surplus element.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Demo", "invalid type: null, expected struct Demo at line 1 column 4"},
      {R"("x")", R"(invalid type: string "x", expected struct Demo)",
       R"(invalid type: string "x", expected struct Demo at line 1 column 3)"},
      {"{}", "missing field `port`", "missing field `port` at line 1 column 2"},
      {R"({"name":"x"})", "missing field `port`", "missing field `port` at line 1 column 12"},
      {R"({"port":1,"listen_port":2})", "duplicate field `port`", "duplicate field `port` at line 1 column 23"},
      {R"({"port":"7890"})", R"(invalid type: string "7890", expected u16)",
       R"(invalid type: string "7890", expected u16 at line 1 column 14)"},
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16",
       "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16",
       "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":7890.5})", "invalid type: floating point `7890.5`, expected u16",
       "invalid type: floating point `7890.5`, expected u16 at line 1 column 14"},
      {R"({"port":[1]})", "invalid type: sequence, expected u16", "invalid type: sequence, expected u16 at line 1 column 8"},
      {R"({"port":1,"name":true})", "invalid type: boolean `true`, expected a string",
       "invalid type: boolean `true`, expected a string at line 1 column 21"},
      {"{\"port\":1,\n \"name\":null}", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 2 column 12"},
      {R"({"port":1,"tags":"a"})", R"(invalid type: string "a", expected a sequence)",
       R"(invalid type: string "a", expected a sequence at line 1 column 20)"},
      {R"({"port":1,"tags":["a",{}]})", "invalid type: map, expected a string",
       "invalid type: map, expected a string at line 1 column 22"},
      {R"({"port":1,"inner":null})", "invalid type: null, expected struct Inner",
       "invalid type: null, expected struct Inner at line 1 column 22"},
      {R"({"port":1,"inner":{}})", "missing field `name`", "missing field `name` at line 1 column 20"},
      {"[]", "invalid length 0, expected struct Demo with 5 elements",
       "invalid length 0, expected struct Demo with 5 elements at line 1 column 2"},
      {R"([1,"x",null,[],{"name":"n"},5])", "invalid length 6, expected fewer elements in array",
       "trailing characters at line 1 column 29"},
      {R"({"port":"a\"b\\c\n"})", R"(invalid type: string "a\"b\\c\n", expected u16)",
       R"(invalid type: string "a\"b\\c\n", expected u16 at line 1 column 19)"},
  };
  for (const auto& c : cases) {
    const Json value = parse_json_strict(c.input).value();
    // Both reads share this record. Only the errors are compared, so whatever a refused read may
    // have stored in it does not matter.
    Demo demo;
    auto from_value = read_demo(JsonNode(value), demo);
    ASSERT_FALSE(from_value) << c.input;
    EXPECT_EQ(from_value.error(), c.from_value) << c.input;

    const JsonDocument document = parse_json_document(c.input).value();
    auto from_text = read_demo(document.node(), demo);
    ASSERT_FALSE(from_text) << c.input;
    EXPECT_EQ(from_text.error(), c.from_text) << c.input;
  }
}

TEST(JsonRecordReader, MemberOrderDecidesWhichFaultIsReported) {
  // Both tags and name are wrong here, so the error shows which was met first. By default the
  // members come in text order and tags fails first; with members_by_key name comes before tags.
  const Json value = parse_json_strict(R"({"tags":5,"name":5,"port":1})").value();
  Demo demo;
  EXPECT_EQ(read_demo(JsonNode(value), demo).error(), "invalid type: integer `5`, expected a sequence");
  EXPECT_EQ(read_demo(JsonNode(value), demo, {.members_by_key = true}).error(),
            "invalid type: integer `5`, expected a string");
  // Without the positional form an array is the wrong type.
  EXPECT_EQ(read_demo(JsonNode(parse_json_strict("[1]").value()), demo, {}).error(),
            "invalid type: sequence, expected struct Demo");

  // A short array fails at the first required field it does not reach.
  std::string a;
  std::uint8_t b = 0;
  // The single element reaches only the first field. The second is required, so the length 1 is
  // reported at the closing bracket, which is byte 5.
  const JsonField pair[] = {{"a", {}, true, json_into(a)}, {"b", {}, true, json_into(b)}};
  const JsonDocument short_array = parse_json_document("[\"x\"]").value();
  EXPECT_EQ(read_json_record(short_array.node(), "struct Pair", pair, {.allow_array = true}).error(),
            "invalid length 1, expected struct Pair with 2 elements at line 1 column 5");
}

TEST(JsonRecordReader, IntegerRangesAndDescriptions) {
  // The type of out selects the accepted range and the type name in the error, so one helper
  // serves all the number types below.
  const auto read = [](std::string_view text, auto& out) { return json_read_into(JsonNode(parse_json_strict(text).value()), out); };
  std::uint8_t u8 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f = 0;
  EXPECT_TRUE(read("255", u8));
  EXPECT_EQ(read("256", u8).error(), "invalid value: integer `256`, expected u8");
  EXPECT_TRUE(read("-2147483648", i32));
  EXPECT_EQ(i32, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(read("2147483648", i32).error(), "invalid value: integer `2147483648`, expected i32");
  EXPECT_TRUE(read("18446744073709551615", u64));
  // 2^64 - 1 is still an integer, only out of range for i64, so the text says "invalid value".
  // "1e20" and "-0" are parsed as doubles, so for an integer target they count as the wrong type,
  // whatever their size.
  EXPECT_EQ(read("18446744073709551615", i64).error(), "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(read("1e20", i64).error(), "invalid type: floating point `1e20`, expected i64");
  EXPECT_EQ(read("-0", u8).error(), "invalid type: floating point `-0.0`, expected u8");
  // A double accepts an integer, but not a string that looks like a number.
  EXPECT_TRUE(read("3", f));
  EXPECT_EQ(f, 3.0);
  EXPECT_EQ(read("\"3\"", f).error(), "invalid type: string \"3\", expected f64");

  // The wording depends on how many names are allowed: a list for three, "or" for two, the bare
  // name for one and a sentence of its own for none.
  const std::string_view variants[] = {"a", "b", "c"};
  EXPECT_EQ(json_unknown_variant("x", variants), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(json_unknown_variant("x", std::span(variants).first(2)), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json_unknown_variant("x", std::span(variants).first(1)), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json_unknown_variant("x", {}), "unknown variant `x`, there are no variants");
}

// Plain decimals run from 0.00001 up to below 1e16, and the table holds the value on each side of
// both borders: 1e15 is written out with ".0" while 1e16 keeps its exponent. NaN and infinity
// become null because JSON has no number for them.
TEST(JsonText, FloatsInShortestFormWithAFractionOnWholeValues) {
  const std::pair<double, std::string_view> cases[] = {
      {3.0, "3.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.5e20, "1.5e20"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {2.5e-10, "2.5e-10"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_float_text(value), text) << value;
  // Only the stored double 1.0 gets a fraction; the integers 2 and -3 stay bare, so the two kinds
  // remain distinct in the text.
  EXPECT_EQ(json_to_text(Json::array({1.0, 2, -3, 0.5})), "[1.0,2,-3,0.5]");
}

TEST(JsonText, CompactAndPrettyFormsKeepOrderAndEscapeOnlyWhatIsRequired) {
  Json value = Json::object();
  // The second string mixes what must be escaped (quote, backslash, control bytes) with what must
  // stay as it is (the slash and a two-byte UTF-8 character).
  value["prepend"] = Json::array({"DOMAIN,a.test,DIRECT", "q\"b\\s/\x01\n\xc3\xa9"});
  value["append"] = Json::array();
  value["delete"] = Json::object();
  // A lone FF byte is not valid UTF-8, so the writer puts U+FFFD in its place and the output stays
  // valid.
  value["bad"] = std::string("\xff");
  EXPECT_EQ(json_to_text(value),
            "{\"prepend\":[\"DOMAIN,a.test,DIRECT\",\"q\\\"b\\\\s/\\u0001\\n\xc3\xa9\"],\"append\":[],\"delete\":{},"
            "\"bad\":\"\xef\xbf\xbd\"}");
  // The replaced byte could not be read back as the original, so this member has to go before the
  // round trip at the end.
  value.erase("bad");
  // Two spaces indent each level, while an empty array or object stays on one line.
  EXPECT_EQ(json_to_pretty_text(value),
            "{\n"
            "  \"prepend\": [\n"
            "    \"DOMAIN,a.test,DIRECT\",\n"
            "    \"q\\\"b\\\\s/\\u0001\\n\xc3\xa9\"\n"
            "  ],\n"
            "  \"append\": [],\n"
            "  \"delete\": {}\n"
            "}");
  // What the writer writes, the strict reader reads back unchanged.
  EXPECT_EQ(parse_json_strict(json_to_pretty_text(value)).value(), value);
}

}  // namespace
}  // namespace pelio
