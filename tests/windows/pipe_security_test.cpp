// The named pipe's access rule: its text form builds a descriptor that reads back as the same
// rule with exactly three entries, and the listener's pipe carries it. (Wine keeps the rule but
// does not enforce it, so who may connect is not tested here.)

#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/ipc_listener.h"
#include "platform/windows/account_ids.h"
#include "platform/windows/pipe_security.h"
#include "platform/windows/win_util.h"
#include "windows/windows_kit.h"

namespace pelio::test {
namespace {

using platform::win::SecurityDescriptor;

struct Entry {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::string sid;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(PACL dacl) {
  std::vector<Entry> out;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) break;
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    out.push_back({ace->Header.AceType, ace->Header.AceFlags, ace->Mask,
                   platform::win::sid_text(const_cast<DWORD*>(&ace->SidStart))});
  }
  return out;
}

std::vector<Entry> entries(const SecurityDescriptor& descriptor) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted);
  return present ? entries(dacl) : std::vector<Entry>{};
}

TEST(PipeSecurity, TheRuleRoundTripsThroughItsTextWithThreeEntries) {
  const auto built = SecurityDescriptor::from_text(platform::win::pipe_security_text);
  ASSERT_TRUE(built.has_value()) << built.error();
  const std::vector<Entry> expected = {
      {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, "S-1-5-18"},                  // LocalSystem
      {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, "S-1-5-32-544"},              // Administrators
      {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_READ | GENERIC_WRITE, "S-1-5-4"},  // interactive users
  };
  EXPECT_EQ(entries(*built), expected);

  // The text the system writes of it builds the same rule, and writes itself again.
  const std::wstring text = built->dacl_text();
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text.starts_with(L"D:P"));
  const auto again = SecurityDescriptor::from_text(text.c_str());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(entries(*again), expected);
  EXPECT_EQ(again->dacl_text(), text);
  // No entry for Everyone, anonymous or network logons.
  for (const wchar_t* absent : {L";WD)", L";AN)", L";NU)"}) EXPECT_EQ(text.find(absent), std::wstring::npos);
}

TEST(PipeSecurity, TheListenerNamesTheRuleItCreatesThePipeWith) {
  auto stop = std::make_shared<platform::IpcStopSignal>();
  auto listener = platform::open_ipc_listener(L"\\\\.\\pipe\\pelio-security-test", stop);
  ASSERT_TRUE(listener.has_value());
  const auto built = SecurityDescriptor::from_text(platform::win::pipe_security_text);
  EXPECT_EQ((*listener)->access_text(),
            "pipe \\\\.\\pipe\\pelio-security-test security descriptor " + platform::win::narrow(built->dacl_text()));
}

}  // namespace
}  // namespace pelio::test
