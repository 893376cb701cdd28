/*
 * Checks how a local version is compared with the published one, from the text up to the command's
 * JSON answer. The first table covers the decision and the remote version reported, the second the
 * parsing into numbers that such a comparison rests on. The last test calls the same check through
 * the dispatcher, where badly shaped arguments must be refused.
 */
#include "api/app_update.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/command.h"
#include "lib/dispatcher.h"
#include "state/app_state.h"

namespace pelio {
namespace {

TEST(AppUpdate, CheckTable) {
  struct Case {
    const char* local;
    std::optional<std::string> windows;
    bool has_update;
    std::optional<std::string> remote;
  };
  // An update needs a strictly greater remote version. Missing parts count as zero, so 1.2 equals
  // 1.2.0, and suffixes are dropped, so 1.2.0-rc1 equals 1.2.0. Blank text counts as no version,
  // while abc is reported but reads as 0.
  const Case cases[] = {
      {"1.2.0", "1.2.1", true, "1.2.1"},
      {"1.2.0", "1.2", false, "1.2"},
      {"1.9.9", "1.10.0", true, "1.10.0"},
      {"1.10.0", "1.9.9", false, "1.9.9"},
      {"1.2.0", "  v1.3.0-beta \t", true, "v1.3.0-beta"},
      {"1.3.0", "v1.3.0-beta", false, "v1.3.0-beta"},
      {"1.2.0-rc1", "1.2.0", false, "1.2.0"},
      {"1.2.0+build7", "1.2.0.1", true, "1.2.0.1"},
      {"1.2.0", std::nullopt, false, std::nullopt},
      {"1.2.0", "   ", false, std::nullopt},
      {"1.2.0", "", false, std::nullopt},
      {"1.2.0", "abc", false, "abc"},
      {"0", "abc", false, "abc"},
  };
  for (const auto& c : cases) {
    // The other three platforms hold 9.9.9, so a check that read one of them would report an
    // update in every row.
    const auto check = check_app_update(c.local, VozivuvVersion{c.windows, "9.9.9", "9.9.9", "9.9.9"});
    EXPECT_EQ(check.has_update, c.has_update) << c.local << " vs " << c.windows.value_or("(none)");
    EXPECT_EQ(check.remote_version, c.remote) << c.local;
  }
}

TEST(AppUpdate, ParseVersionTable) {
  using V = std::vector<std::uint64_t>;
  // Empty parts are skipped, but a part without leading digits, or above the 64-bit maximum,
  // becomes 0. Only one lowercase v is removed.
  const std::pair<const char*, V> cases[] = {
      {"1..2", V{1, 2}},
      {"1.2.", V{1, 2}},
      {".1.2", V{1, 2}},
      {"1.2a.3", V{1, 2, 3}},
      {"1.x.3", V{1, 0, 3}},
      {"V1.2", V{0, 2}},
      {"v1.2", V{1, 2}},
      {"vv1.2", V{0, 2}},
      {"99999999999999999999.1", V{0, 1}},
      {"18446744073709551615", V{18446744073709551615ull}},
      {"18446744073709551616", V{0}},
      {" 2.0-beta+x ", V{2, 0}},
      {"", V{}},
      {"-1.2", V{}},
  };
  for (const auto& [text, parts] : cases) EXPECT_EQ(parse_version(text), parts) << text;
  EXPECT_EQ(compare_versions("1.2", "1.2.0.0"), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions("18446744073709551615", "1"), std::strong_ordering::greater);
}

TEST(AppUpdate, CommandReadsItsArgumentsStrictly) {
  Dispatcher dispatcher(std::make_shared<AppState>());
  const auto call = [&](const char* args_json) {
    return dispatcher.invoke_and_wait("check_app_update", Json::parse(args_json)).value();
  };
  auto answered = call(R"({"localVersion":"1.9.9","versions":{"windows":"1.10.0","macos":null}})");
  ASSERT_TRUE(answered.ok) << answered.text;
  EXPECT_EQ(answered.text, R"({"hasUpdate":true,"remoteVersion":"1.10.0"})");
  // In an array the first place is windows; the 2.0 in second place has no effect.
  auto by_position = call(R"({"localVersion":"1.2.0","versions":[null,"2.0",null,null]})");
  ASSERT_TRUE(by_position.ok) << by_position.text;
  EXPECT_EQ(by_position.text, R"({"hasUpdate":false,"remoteVersion":null})");
  for (const char* bad : {R"({"localVersion":"1","versions":null})", R"({"localVersion":"1","versions":"1.2"})",
                          R"({"localVersion":"1","versions":["1",null,null]})", R"({"localVersion":"1"})",
                          R"({"versions":{}})", R"({"localVersion":"1","versions":{"windows":2}})"}) {
    auto refused = call(bad);
    ASSERT_FALSE(refused.ok) << bad;
    EXPECT_NE(refused.text.find("for command `check_app_update`"), std::string::npos) << refused.text;
  }
}

}  // namespace
}  // namespace pelio
