// Human accounts as /etc/login.defs draws the line.

#include <gtest/gtest.h>

#include "platform/accounts.h"

namespace pelio::platform {
namespace {

// Feeds login.defs text to the parser, then probes the account check at both ends of a range, so a
// changed default or an off-by-one limit fails here.
TEST(LoginDefs, ReadsTheHumanUidRange) {
  // SYS_UID_MIN comes last, so a parser matching UID_MIN inside a longer key could give 100
  // instead of 2000.
  const auto range = parse_login_defs(
      "# comment UID_MIN 5\n"
      "MAIL_DIR /var/mail\n"
      "UID_MIN\t\t\t 2000\n"
      "  UID_MAX   50000  \r\n"
      "#UID_MAX 9\n"
      "SYS_UID_MIN 100\n");
  EXPECT_EQ(range.min, 2000u);
  EXPECT_EQ(range.max, 50000u);

  // Missing or unreadable values keep the usual defaults.
  const auto defaults = parse_login_defs("UID_MIN abc\nUID_MAX 12x\n");
  EXPECT_EQ(defaults.min, 1000u);
  // 12x starts with digits, yet the whole value is dropped rather than read as 12.
  EXPECT_EQ(defaults.max, 60000u);
  const auto missing = read_login_defs("/nonexistent/login.defs");
  EXPECT_EQ(missing.min, 1000u);
  EXPECT_EQ(missing.max, 60000u);
}

TEST(LoginDefs, RootAndHumansOnly) {
  const HumanUidRange range{1000, 60000};
  EXPECT_TRUE(is_root_or_human(0, range));
  EXPECT_TRUE(is_root_or_human(1000, range));
  EXPECT_TRUE(is_root_or_human(60000, range));
  EXPECT_FALSE(is_root_or_human(1, range));
  EXPECT_FALSE(is_root_or_human(999, range));
  EXPECT_FALSE(is_root_or_human(60001, range));
  EXPECT_FALSE(is_root_or_human(65534, range));  // nobody
}

}  // namespace
}  // namespace pelio::platform
