/*
 * Pins how the OSS settings JSON is read into OssConfig and written back in one fixed form. Two
 * helpers read a text and record a failure if the outcome is not the wanted one, yet still return
 * a value so that the remaining checks run. The tests cover the written form and its round trip,
 * the defaults and key spellings, the refusal messages, and the version record, which also has an
 * array form.
 */
#include "api/oss_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelio {
namespace {

// After an unexpected refusal the caller gets a default record, so its own comparisons run on that
// and may fail as well.
OssConfig read_ok(std::string_view text) {
  auto config = read_oss_config(text);
  EXPECT_TRUE(config) << text << ": " << (config ? "" : config.error());
  return config.value_or(OssConfig{});
}

// An unexpected success returns an empty string, which makes a caller's search for an error text
// fail too.
std::string read_error(std::string_view text) {
  auto config = read_oss_config(text);
  EXPECT_FALSE(config) << text;
  return config ? std::string{} : config.error();
}

// Unset fields are written as null instead of being left out. The exception is api_path, which
// takes its default api/v1 on reading and so has a value.
TEST(OssConfigRead, WrittenFormOfTheSmallestRecordListsAllTenKeys) {
  const auto config = read_ok(R"({"domain": []})");
  EXPECT_EQ(write_oss_config(config),
            R"({"domain":[],"version":null,"download":null,"notes":null,"crisp_id":null,"api_path":"api/v1",)"
            R"("app_name_note":null,"invite_code":null,"cust_domain":null,"ui_control":null})");
}

// Unknown keys such as extra and unknown are accepted and dropped. Alternative spellings come out
// in one form: uiControl becomes ui_control and show_support becomes showSupport. Loose flags turn
// into real booleans, so "true" and 1 are both written as true, while the slashes in api_path stay
// as given.
TEST(OssConfigRead, FullRecordWrittenByteForByteAndReadBack) {
  const auto config = read_ok(R"({
    "domain": ["https://a.example.com", "https://b.example.com/sub/"],
    "version": {"windows": "1.3.0", "ios": null, "extra": 1},
    "download": "https://dl.example.com", "notes": "维护通知", "crisp_id": "crisp-1",
    "api_path": "/api/v2/", "app_name_note": "Pelio", "invite_code": "ABC",
    "cust_domain": {"status": "true", "ip_domain": "1.2.3.4", "domain": "https://x.example.com", "open_not_safe": 1},
    "uiControl": {"show_support": 0, "showGiftCard": "Yes"},
    "unknown": {"nested": [[[{"deep": true}]]]}
  })");
  const std::string expected =
      R"({"domain":["https://a.example.com","https://b.example.com/sub/"],)"
      R"("version":{"windows":"1.3.0","macos":null,"android":null,"ios":null},)"
      R"("download":"https://dl.example.com","notes":"维护通知","crisp_id":"crisp-1","api_path":"/api/v2/",)"
      R"("app_name_note":"Pelio","invite_code":"ABC",)"
      R"("cust_domain":{"status":true,"ip_domain":"1.2.3.4","domain":"https://x.example.com","open_not_safe":true},)"
      R"("ui_control":{"showSupport":false,"showGiftCard":true}})";
  EXPECT_EQ(write_oss_config(config), expected);
  // Reading the written text must give an equal record, which shows that writing loses nothing the
  // record holds.
  EXPECT_EQ(read_ok(expected), config);
}

// A missing key and a null one can mean different things. An empty ui_control object turns both
// flags on, a null flag inside it turns that flag off, and a null ui_control leaves the whole
// record absent. In the same way an empty version is present with four empty slots, while a null
// version is absent.
TEST(OssConfigRead, FieldRulesTable) {
  struct Case {
    const char* json;
    // Rows look at different fields, so each brings its own check instead of an expected value.
    std::function<void(const OssConfig&)> check;
  };
  const Case cases[] = {
      {R"({"domain":["a"]})", [](const OssConfig& c) { EXPECT_EQ(c.api_path, "api/v1"); }},
      {R"({"domain":[],"uiControl":{}})",
       [](const OssConfig& c) { EXPECT_EQ(c.ui_control, (UiControl{true, true})); }},
      {R"({"domain":[],"ui_control":null})", [](const OssConfig& c) { EXPECT_FALSE(c.ui_control); }},
      {R"({"domain":[],"ui_control":{"showSupport":null}})",
       [](const OssConfig& c) { EXPECT_EQ(c.ui_control, (UiControl{false, true})); }},
      {R"({"domain":[],"ui_control":{"show_support":0,"showGiftCard":"Yes"}})",
       [](const OssConfig& c) { EXPECT_EQ(c.ui_control, (UiControl{false, true})); }},
      {R"({"domain":[],"cust_domain":{"status":"true"}})",
       [](const OssConfig& c) { EXPECT_EQ(c.cust_domain, (CustDomain{true, "", "", false})); }},
      {R"({"domain":[],"version":{}})", [](const OssConfig& c) { EXPECT_EQ(c.version, VozivuvVersion{}); }},
      {R"({"domain":[],"version":null})", [](const OssConfig& c) { EXPECT_FALSE(c.version); }},
      {R"({"domain":[],"crisp_id":null,"notes":null})", [](const OssConfig& c) { EXPECT_FALSE(c.crisp_id); }},
  };
  for (const auto& c : cases) c.check(read_ok(c.json));
}

// Both spellings of a key count as one field, so uiControl beside ui_control is a duplicate,
// reported under the name used for writing. A null api_path is refused although leaving it out
// gives the default. The expected text need only occur somewhere in the message.
TEST(OssConfigRead, RefusalsTable) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `domain`"},
      {R"({"domain":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"domain":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"domain":[],"api_path":null})", "invalid type: null, expected a string"},
      {R"({"domain":[],"uiControl":{},"ui_control":{}})", "duplicate field `ui_control`"},
      {R"({"domain":[],"ui_control":{"showSupport":true,"show_support":true}})", "duplicate field `showSupport`"},
      {R"({"domain":[],"domain":[]})", "duplicate field `domain`"},
      {R"({"domain":[],"cust_domain":{"domain":null}})", "invalid type: null, expected a string"},
      {R"({"domain":[],"version":{"windows":1}})", "invalid type: integer `1`, expected a string"},
      {R"([[]])", "invalid type: sequence, expected struct OssConfig"},
      {R"("x")", "expected struct OssConfig"},
  };
  for (const auto& [json, text] : cases) {
    const auto error = read_error(json);
    EXPECT_NE(error.find(text), std::string::npos) << json << " -> " << error;
  }
}

// The array form fills the slots by position, so "3" in third place lands in the third member, and
// a null element leaves its slot empty. Three or five elements are refused, as is a null in place
// of the whole record. OssConfig itself, by contrast, refuses an array.
TEST(VozivuvVersionRead, ObjectOrArrayOfExactlyFour) {
  const auto read = [](std::string_view text) {
    const auto value = parse_json_strict(text).value();
    VozivuvVersion version;
    auto result = read_vozivuv_version(JsonNode(value), version);
    // A failed read may have filled some members already, so the record is handed out only on
    // success.
    return result ? std::optional(version) : std::nullopt;
  };
  EXPECT_EQ(read(R"({"windows":"1.2"})"), (VozivuvVersion{"1.2", {}, {}, {}}));
  EXPECT_EQ(read(R"(["1.2", null, "3", null])"), (VozivuvVersion{"1.2", {}, "3", {}}));
  EXPECT_FALSE(read(R"(["1.2", null, "3"])"));
  EXPECT_FALSE(read(R"(["1.2", null, "3", null, null])"));
  EXPECT_FALSE(read("null"));
  EXPECT_FALSE(read("\"1.2\""));
  EXPECT_FALSE(read(R"({"windows":1})"));
}

}  // namespace
}  // namespace pelio
