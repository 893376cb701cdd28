// Windows accounts as numbers: the system's full-rights accounts take root's 0, every other
// SID one number of its own inside the range of people.

#include <gtest/gtest.h>

#include "platform/accounts.h"
#include "platform/windows/account_ids.h"

namespace pelio::test {
namespace {

using platform::win::account_id_of_text;

TEST(AccountIds, FullRightsAccountsAreRoot) {
  for (const char* sid : {"S-1-5-18", "S-1-5-32-544", "S-1-5-80-956008885-3425084049-2330116264-1862223416-1872421862"}) {
    EXPECT_EQ(account_id_of_text(sid), 0U) << sid;
  }
}

TEST(AccountIds, EveryOtherAccountHasANumberOfItsOwn) {
  const auto a = account_id_of_text("S-1-5-21-1111-2222-3333-1001");
  const auto b = account_id_of_text("S-1-5-21-4444-5555-6666-1001");  // the same last part
  const auto everyone = account_id_of_text("S-1-1-0");
  ASSERT_TRUE(a && b && everyone);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *everyone);
  EXPECT_EQ(account_id_of_text("S-1-5-21-1111-2222-3333-1001"), a);
  const auto range = platform::system_human_uid_range();
  for (const auto id : {*a, *b, *everyone}) {
    EXPECT_NE(id, 0U);
    EXPECT_TRUE(platform::is_root_or_human(id, range)) << id;
  }
  EXPECT_FALSE(account_id_of_text("not a sid").has_value());
}

}  // namespace
}  // namespace pelio::test
