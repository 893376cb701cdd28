/*
 * Pins how loosely typed JSON values turn into integers, flags, strings and floats. Tables pair a
 * JSON text with its expected result; a row is parsed, handed to one reader and named in the
 * failure output. The readers differ mainly in what a misfit gives: a zero or false, an empty
 * optional, a shortened list, or an error. The last test binds three of them to the members of a
 * struct and reads whole records through them, as an array and as an object.
 */
#include "api/lenient.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_test_kit.h"

namespace pelio {
namespace {

using test::parse;

// A misfit gives 0, so the result alone cannot tell a real zero from a refused value. 1e3 is whole
// but written as a float, so it gives 0, and 9223372036854775808, one past INT64_MAX, gives 0
// instead of wrapping to a negative. Texts may carry one sign and leading zeros, but no space,
// fraction or second sign.
TEST(LenientI64, Table) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"42", 42},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"18446744073709551615", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"-0", 0},
      {"\"-42\"", -42},
      {"\"+7\"", 7},
      {"\"007\"", 7},
      {"\"12a\"", 0},
      {"\"\"", 0},
      {"\"-\"", 0},
      {"\"+-1\"", 0},
      {"\" 5\"", 0},
      {"\"1.0\"", 0},
      {"\"9223372036854775808\"", 0},
      {"\"-9223372036854775808\"", INT64_MIN},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
      {"{\"a\":1}", 0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(lenient_i64(parse(text)), expected) << text;
}

// An empty optional marks what the plain reader flattens to 0: 18446744073709551615 is above
// INT64_MAX, so it is none here and 0 there.
TEST(LenientI64Opt, Table) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"null", std::nullopt}, {"\"\"", std::nullopt},  {"\"12a\"", std::nullopt}, {"\"-3\"", -3},
      {"5", 5},               {"1.5", std::nullopt},   {"true", std::nullopt},    {"[]", std::nullopt},
      {"18446744073709551615", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(lenient_i64_opt(parse(text)), expected) << text;
}

// Any nonzero integer in the table reads as true, including -1 and a value that fits only an
// unsigned 64-bit type. Other kinds are an error instead of false, which lets a caller reject the
// record.
TEST(LenientBool, IntegersAndBooleansElseTheRecordFails) {
  const std::pair<const char*, bool> readable[] = {{"2", true}, {"0", false}, {"-1", true}, {"true", true},
                                                   {"false", false}, {"18446744073709551615", true}};
  for (const auto& [text, expected] : readable) {
    // The parsed value is held in a local so that it outlives the node built from it.
    const auto value = parse(text);
    const auto read = lenient_bool(JsonNode(value));
    // A failed row ends the test here, because the next line dereferences the result.
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, expected) << text;
  }
  // 1.0 is refused even though it is whole, and so is the text "true": the JSON type decides, not
  // the value.
  for (const char* text : {"null", "1.0", "\"true\"", "[]", "{}"}) {
    const auto value = parse(text);
    const auto read = lenient_bool(JsonNode(value));
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().find("expected an integer or boolean"), std::string::npos) << read.error();
  }
}

// This reader answers false for a misfit and reports no error. Its rules are not those of
// lenient_bool: the text "yes" counts as true in either case, while 18446744073709551615 is true
// there and false here. Spaces are not trimmed, so " true" is false.
TEST(FlexibleBool, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true},        {"false", false},       {"1", true},           {"-1", true},
      {"0", false},          {"1.5", false},         {"1.0", false},        {"\"1\"", true},
      {"\"TRUE\"", true},    {"\"yes\"", true},      {"\"Yes\"", true},     {"\"\"", false},
      {"\"on\"", false},     {"\"t\"", false},       {"\" true\"", false},  {"\"0\"", false},
      {"[]", false},         {"{}", false},          {"null", false},       {"18446744073709551615", false},
      {"[true]", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(flexible_bool(parse(text)), expected) << text;
}

// Elements of other types are dropped without an error, and nested arrays are not flattened: "x"
// inside ["x"] is lost. A lone string is not promoted to a list of one.
TEST(LenientStringList, KeepsOnlyTheTexts) {
  EXPECT_EQ(lenient_string_list(parse(R"(["gmail.com", 1, null, "qq.com", ["x"], {"a":"b"}])")),
            (std::vector<std::string>{"gmail.com", "qq.com"}));
  for (const char* text : {"\"gmail.com\"", "null", "0", "true", "{}"}) {
    EXPECT_TRUE(lenient_string_list(parse(text)).empty()) << text;
  }
}

// Decimal texts beyond the range of a double still give a value: 1e400 becomes infinity and 1e-400
// becomes 0.0. The long text of zeros ending in 1 reaches the same underflow without an exponent.
// Hexadecimal, a decimal comma, surrounding spaces and partly readable texts give none.
TEST(LenientF64Opt, NumbersAndDecimalTextsElseNone) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"3", 3.0},           {"-2.5", -2.5},          {"1e3", 1000.0},        {"18446744073709551615", 18446744073709551615.0},
      {"\"1.50\"", 1.5},    {"\"+2\"", 2.0},         {"\"-0.25\"", -0.25},   {"\".5\"", 0.5},
      {"\"5.\"", 5.0},      {"\"1E-2\"", 0.01},      {"\"2e+3\"", 2000.0},   {"\"INF\"", inf},
      {"\"-Infinity\"", -inf}, {"\"1e400\"", inf},   {"\"-1e400\"", -inf},   {"\"1e-400\"", 0.0},
      {"\"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001\"", 0.0},
      {"\"\"", std::nullopt}, {"\" 1.5\"", std::nullopt}, {"\"1.5 \"", std::nullopt}, {"\"1,5\"", std::nullopt},
      {"\"abc\"", std::nullopt}, {"\".\"", std::nullopt}, {"\"+-1\"", std::nullopt}, {"\"1e\"", std::nullopt},
      {"\"0x10\"", std::nullopt}, {"\"infinite\"", std::nullopt}, {"\"nan(1)\"", std::nullopt},
      {"null", std::nullopt}, {"true", std::nullopt}, {"[1]", std::nullopt}, {"{}", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(lenient_f64_opt(parse(text)), expected) << text;
  // NaN compares unequal to itself, so a row in the table above would fail even for a correct
  // result.
  const auto nan = lenient_f64_opt(parse("\"NaN\""));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// An empty array gives none, but an array whose elements are all unreadable gives a present, empty
// list: compare [] with ["x"]. Numbers too large for a signed 64-bit integer are skipped, and the
// rest keep their order.
TEST(LenientI64ListOpt, KeepsTheIntegersInOrder) {
  using List = std::optional<std::vector<std::int64_t>>;
  const std::pair<const char*, List> cases[] = {
      {R"([1, "2", "x", 3.5, null, "-4"])", std::vector<std::int64_t>{1, 2, -4}},
      {R"(["x"])", std::vector<std::int64_t>{}},
      {R"([18446744073709551615, "9223372036854775808", true, [1], {"a":1}, 7])", std::vector<std::int64_t>{7}},
      {"[]", std::nullopt},
      {R"("1,2")", std::nullopt},
      {"null", std::nullopt},
      {"5", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(lenient_i64_list_opt(parse(text)), expected) << text;
}

TEST(LenientReaders, PlugIntoRecordsReadByPosition) {
  // The readers below write straight into this struct, so it has to outlive the field table.
  struct Row {
    std::int64_t id = 0;
    bool on = false;
    std::vector<std::string> names;
  } row;
  // The order of the entries sets the array positions: "17" goes to id, 1 to on and ["a", 2] to
  // names, where the 2 is dropped.
  const JsonField fields[] = {
      {"id", {}, true, lenient_i64_into(row.id)},
      {"on", {}, true, lenient_bool_into(row.on)},
      {"names", {}, true, lenient_string_list_into(row.names)},
  };
  const auto array = parse(R"(["17", 1, ["a", 2]])");
  ASSERT_TRUE(read_json_record(JsonNode(array), "struct Row", fields, {.allow_array = true}));
  EXPECT_EQ(row.id, 17);
  EXPECT_TRUE(row.on);
  EXPECT_EQ(row.names, std::vector<std::string>{"a"});
  // Two elements for three fields fail the read; names is not quietly left empty.
  const auto short_array = parse(R"(["17", 1])");
  EXPECT_FALSE(read_json_record(JsonNode(short_array), "struct Row", fields, {.allow_array = true}));
  // One unreadable flag fails the whole record. The text "yes" would pass flexible_bool, but this
  // field uses the strict reader.
  const auto bad_flag = parse(R"({"id": 1, "on": "yes", "names": []})");
  EXPECT_FALSE(read_json_record(JsonNode(bad_flag), "struct Row", fields));
}

}  // namespace
}  // namespace pelio
