/*
 * Compares the JSON about the host with what uname and gethostname return to the test itself, so
 * the expectations hold on whichever Linux machine runs them. The last test sets PELIO_PLATFORM
 * around one call and expects it to count only in a test-profile build. In such a build the first
 * test needs the variable to be unset, since it expects "desktop".
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/utsname.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "pelio/build_settings.h"
#include "system/platform_info.h"

namespace pelio {
namespace {

TEST(PlatformInfo, SevenKeysInOrderWithTheSystemsValues) {
  const auto info = platform_info_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  // Comparing vectors checks order too: a JSON type that sorted its keys would put "arch" first
  // and fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "os", "arch", "version", "isMobile", "isTv", "isDesktop"}));
  EXPECT_EQ(info["platform"], "desktop");
  EXPECT_EQ(info["os"], "linux");
  struct utsname name {};
  ASSERT_EQ(::uname(&name), 0);
  EXPECT_EQ(info["version"], std::string(name.sysname) + " " + name.release);
  EXPECT_EQ(info["arch"], std::string(name.machine));  // this build runs natively
  EXPECT_TRUE(info["isMobile"].is_boolean());
  EXPECT_EQ(info["isMobile"], false);
  EXPECT_EQ(info["isTv"], false);
  EXPECT_EQ(info["isDesktop"], true);
}

TEST(SystemInfo, FourKeysAndTheHostName) {
  const auto info = system_info_json(collect_system_info());
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "osVersion", "arch", "hostname"}));
  char host[256] = {};
  // One byte less than the buffer is offered, so the last zero stays and a cut-off name still
  // ends.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(info["hostname"], std::string(host));
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["osVersion"], platform_info_json()["version"]);
}

TEST(PlatformInfo, TestProfileTakesTheLayoutFromTheEnvironment) {
  struct Case {
    const char* value;
    const char* platform;
  };
  for (const Case& c : {Case{"mobile", "mobile"}, Case{"tv", "tv"}, Case{"desktop", "desktop"}, Case{"../tv", "desktop"},
                        Case{"", "desktop"}}) {
    ::setenv("PELIO_PLATFORM", c.value, 1);
    const auto info = platform_info_json();
    ::unsetenv("PELIO_PLATFORM");
    // "tv" gives "tv" under the test profile and "desktop" otherwise, while "../tv" gives
    // "desktop" in both.
    const std::string expected = build_settings::is_test_profile ? c.platform : "desktop";
    EXPECT_EQ(info["platform"], expected) << c.value;
    EXPECT_EQ(info["isMobile"], expected == "mobile") << c.value;
    EXPECT_EQ(info["isTv"], expected == "tv") << c.value;
    EXPECT_EQ(info["isDesktop"], expected == "desktop") << c.value;
  }
}

}  // namespace
}  // namespace pelio
