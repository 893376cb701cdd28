/*
 * Checks that errors built by the AppError factories carry the right kind, code and category, and
 * that their JSON record holds what a reader needs from it. One table test covers the kinds; the
 * others look at single properties of the record. Conversion has two entry points: into_error_text
 * stamps the record with the current time, while into_error_text_at takes the stamp as an
 * argument. Tests that need an exact stamp use the second, and the rest parse the text and look at
 * its keys.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "utils/app_error.h"

namespace pelio {
namespace {

struct CodeCase {
  AppError error;
  const char* code;
  const char* category;
};

TEST(AppError, EveryVariantHasItsCodeAndCategory) {
  const CodeCase cases[] = {
      {AppError::core_process("spawn failed"), "E1001", "core"},
      {AppError::core_binary_not_found(), "E1002", "core"},
      {AppError::core_detail("a", "b"), "E1003", "core"},
      {AppError::permission_text("t"), "E2001", "permission"},
      {AppError::permission_source("s"), "E2002", "permission"},
      {AppError::permission_plain_a(), "E2003", "permission"},
      {AppError::permission_plain_b(), "E2004", "permission"},
      {AppError::runtime_plain_a(), "E3001", "runtime"},
      {AppError::runtime_plain_b(), "E3002", "runtime"},
      {AppError::message("Cannot get app data dir"), "E3003", "runtime"},
      {AppError::network_text("node"), "E4001", "network"},
      {AppError::network_source("s"), "E4002", "network"},
      {AppError::http_request("timeout"), "E4003", "network"},
      {AppError::api_request("panel says no"), "E4004", "network"},
      {AppError::session_expired(), "E4005", "network"},
      {AppError::network_plain_a(), "E4006", "network"},
      {AppError::remote_config_unavailable("all links failed"), "E4007", "network"},
      {AppError::network_plain_b(), "E4008", "network"},
      {AppError::config_data("bad yaml"), "E5001", "config"},
      {AppError::validation("general.language", "bad"), "E5002", "config"},
      {AppError::config_text("/path"), "E5003", "config"},
      {AppError::mobile_plain_a(), "E6001", "mobile"},
      {AppError::mobile_plain_b(), "E6002", "mobile"},
      {AppError::browser_text_a("t"), "E7001", "browser"},
      {AppError::browser_plain_a(), "E7002", "browser"},
      {AppError::browser_text_b("t"), "E7003", "browser"},
      {AppError::browser_text_c("t"), "E7004", "browser"},
      {AppError::browser_plain_b(), "E7005", "browser"},
  };
  // A new kind without a row here stops the build, as the table would then be shorter than
  // kind_count.
  static_assert(std::size(cases) == AppError::kind_count);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Rows must stand in the order of the kinds: session_expired is row 14, so its kind must have
    // the value 14. Together with the length check this shows that no kind is missing or listed
    // twice.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(category_text(c.error.category()), c.category);
    const auto record = nlohmann::json::parse(c.error.into_error_text());
    EXPECT_EQ(record["code"], c.code);
    EXPECT_EQ(record["category"], c.category);
    EXPECT_FALSE(record["message"].get<std::string>().empty()) << c.code;
  }
}

TEST(AppError, TextFormHasTheKeysInOrderAndNullDetails) {
  // A fixed stamp lets the whole text be compared. Parsing it first would hide the key order,
  // since nlohmann::json keeps object keys sorted.
  const std::string text = AppError::message("Cannot get app data dir").into_error_text_at(1735689600123);
  EXPECT_EQ(text,
            R"({"code":"E3003","category":"runtime","message":"Cannot get app data dir","details":null,)"
            R"("timestamp":1735689600123})");
}

TEST(AppError, ValidationCarriesFieldAndMessage) {
  const auto error = AppError::validation("general.language", "无效的语言: xx");
  const auto record = nlohmann::json::parse(error.into_error_text());
  EXPECT_EQ(record["code"], "E5002");
  EXPECT_EQ(record["category"], "config");
  EXPECT_NE(record["message"].get<std::string>().find("无效的语言: xx"), std::string::npos);
  EXPECT_NE(error.message_text().find("general.language"), std::string::npos);
}

TEST(AppError, TimestampIsMillisecondsTakenAtConversion) {
  using namespace std::chrono;
  const auto error = AppError::session_expired();
  // The clock is read just before and just after the conversion, so the stamp has to fall between
  // the two readings.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto record = nlohmann::json::parse(error.into_error_text());
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(record["timestamp"].is_number_integer());
  const auto stamp = record["timestamp"].get<std::int64_t>();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // Thirteen digits tell milliseconds from seconds, which have ten at present, and from
  // microseconds, which have sixteen.
  EXPECT_EQ(std::to_string(stamp).size(), 13u);
  // The same record converted again later carries the later time.
  const auto later = nlohmann::json::parse(error.into_error_text_at(stamp + 1000));
  EXPECT_EQ(later["timestamp"].get<std::int64_t>(), stamp + 1000);
}

TEST(AppError, WrappedErrorsKeepTheirTextAsDetails) {
  const auto record = nlohmann::json::parse(AppError::http_request("Connection refused").into_error_text());
  EXPECT_EQ(record["code"], "E4003");
  EXPECT_EQ(record["details"], "Connection refused");
  EXPECT_NE(record["message"].get<std::string>().find("Connection refused"), std::string::npos);
}

TEST(AppError, TextsAreEscapedAsJson) {
  // A raw quote would end the JSON string early and a raw newline is not allowed inside one, so
  // parsing back to the same text proves that both were escaped.
  const auto record = nlohmann::json::parse(AppError::message("quote \" and\nline").into_error_text());
  EXPECT_EQ(record["message"], "quote \" and\nline");
}

}  // namespace
}  // namespace pelio
