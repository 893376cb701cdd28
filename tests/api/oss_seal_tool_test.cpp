/*
 * Runs the pelio-oss-seal program as a child process and checks the settings it prints. The output
 * is gathered into a map of names and hex texts, values are unmasked with the mask printed beside
 * them, and open_oss_links must then recover the links given on the command line. The program has
 * to be built under PELIO_BINARY_DIR first.
 */
#include <cstdio>
#include <map>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "api/oss.h"
#include "utils/bytes.h"

namespace pelio {
namespace {

// The settings lines pelio-oss-seal prints, by name.
std::map<std::string, std::string> run_tool(const std::string& arguments) {
  // popen hands this line to a shell, which is what makes the 2>/dev/null in the last check work.
  const std::string command = std::string(PELIO_BINARY_DIR) + "/bin/pelio-oss-seal " + arguments;
  std::map<std::string, std::string> settings;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return settings;
  // A settings line must fit in 4095 characters to be matched whole.
  char line[4096];
  const std::regex pattern(R"re(pelio_setting\((\w+) "([0-9a-f]*)"\))re");
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::smatch match;
    // The match refers into this string, so it must stay alive until the groups are copied into
    // the map.
    const std::string text(line);
    if (std::regex_search(text, match, pattern)) settings[match[1]] = match[2];
  }
  pclose(pipe);
  return settings;
}

// Both the value and the mask are stored as hex and decoded before the XOR. A missing name makes
// at() throw, so callers check the number of settings first. The nonce is not masked and is
// decoded directly.
std::string unmask(const std::map<std::string, std::string>& settings, const std::string& name) {
  return xor_with_key(hex_decode(settings.at(name)).value(), hex_decode(settings.at("hidden_settings_mask")).value());
}

// Sixty-four hex digits make the 32-byte key. Both runs get the same arguments, so differing
// results come from the tool itself.
TEST(OssSealTool, WritesSettingsThatOpenToTheLinksWithAFreshNonceEachRun) {
  const std::string arguments =
      "--links http://127.0.0.1:1/a,http://127.0.0.1:2/b --user-agent PelioTest/1 --probe-path /guest/comm/config "
      "--guest-path /guest/comm/config --key " + std::string(64, 'a');
  const auto first = run_tool(arguments);
  const auto second = run_tool(arguments);
  ASSERT_EQ(first.size(), 7u);
  ASSERT_EQ(second.size(), 7u);
  auto links = open_oss_links(unmask(first, "oss_links_sealed"), unmask(first, "oss_links_key"),
                              hex_decode(first.at("oss_links_nonce")).value());
  ASSERT_TRUE(links) << links.error().message_text();
  EXPECT_EQ(*links, (std::vector<std::string>{"http://127.0.0.1:1/a", "http://127.0.0.1:2/b"}));
  EXPECT_EQ(unmask(first, "oss_links_key"), hex_decode(std::string(64, 'a')).value());
  EXPECT_EQ(unmask(first, "panel_user_agent"), "PelioTest/1");
  EXPECT_EQ(unmask(first, "guest_config_path"), "/guest/comm/config");
  EXPECT_NE(first.at("oss_links_nonce"), second.at("oss_links_nonce"));
  // Comparing after unmasking shows that the sealed text itself differs, not just the mask laid
  // over it.
  EXPECT_NE(unmask(first, "oss_links_sealed"), unmask(second, "oss_links_sealed"));
  // The key never appears in the clear in the settings file.
  EXPECT_NE(first.at("oss_links_key"), std::string(64, 'a'));
  // Wrong lengths are refused.
  EXPECT_TRUE(run_tool("--links http://x --user-agent short --probe-path /guest/comm/config --guest-path "
                       "/guest/comm/config 2>/dev/null").empty());
}

}  // namespace
}  // namespace pelio
