// The Run value, written and removed through reg.exe and checked through the registry itself.

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "platform/autostart.h"
#include "platform/windows/registry_tool.h"

namespace pelio::test {
namespace {

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::wstring> run_value() {
  wchar_t data[1024] = {};
  DWORD size = sizeof data;
  if (::RegGetValueW(HKEY_CURRENT_USER, run_key, L"Pelio", RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(data);
}

struct RunValue : ::testing::Test {
  RunValue() { (void)platform::remove_autostart_entry(); }
  ~RunValue() override { (void)platform::remove_autostart_entry(); }
};

TEST_F(RunValue, AppearsWithTheQuotedPathAndDisappears) {
  ASSERT_EQ(platform::autostart_entry_enabled(), false);
  const std::filesystem::path program = L"C:\\Program Files\\Pelio App\\pelio.exe";
  ASSERT_TRUE(platform::write_autostart_entry(program, {"--minimized"}).has_value());
  EXPECT_EQ(run_value(), L"\"C:\\Program Files\\Pelio App\\pelio.exe\" --minimized");
  EXPECT_EQ(platform::autostart_entry_enabled(), true);

  // Writing again overwrites the one value.
  ASSERT_TRUE(platform::write_autostart_entry(program, {}).has_value());
  EXPECT_EQ(run_value(), L"\"C:\\Program Files\\Pelio App\\pelio.exe\"");

  EXPECT_TRUE(platform::remove_autostart_entry().has_value());
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_EQ(platform::autostart_entry_enabled(), false);
  EXPECT_TRUE(platform::remove_autostart_entry().has_value());  // nothing there: still fine
  EXPECT_EQ(platform::autostart_entry_enabled(), false);
}

// The failure texts the user is shown: a registry tool that cannot be started, and one that
// fails, for writing and for removing.
TEST_F(RunValue, AFailedWriteSaysWhatFailed) {
  struct Restore {
    ~Restore() { platform::win::set_registry_tool({}); }
  } restore;
  const std::filesystem::path program = L"C:\\Pelio\\pelio.exe";

  platform::win::set_registry_tool({"Z:\\no\\such\\reg-tool.exe", {}});
  const auto missing = platform::write_autostart_entry(program, {"--minimized"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("Failed to set registry: ")) << missing.error();
  EXPECT_GT(missing.error().size(), std::string("Failed to set registry: ").size());
  const auto not_removed = platform::remove_autostart_entry();
  ASSERT_FALSE(not_removed.has_value());
  EXPECT_TRUE(not_removed.error().starts_with("Failed to remove auto start registry entry: ")) << not_removed.error();
  EXPECT_FALSE(platform::autostart_entry_enabled().has_value());

  platform::win::set_registry_tool({PELIO_TEST_CHILD, {"exit=1"}});
  const auto failing = platform::write_autostart_entry(program, {"--minimized"});
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error(), "Failed to add auto start registry entry");
  EXPECT_EQ(run_value(), std::nullopt);
  // A query that answers 1 is a value that is not there: nothing to remove.
  EXPECT_TRUE(platform::remove_autostart_entry().has_value());
}

TEST_F(RunValue, AValueOfAnotherProgramCountsAsOn) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, run_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
  const std::wstring other = L"C:\\elsewhere\\other.exe";
  ASSERT_EQ(::RegSetValueExW(key, L"Pelio", 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                             static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
  EXPECT_EQ(platform::autostart_entry_enabled(), true);
}

}  // namespace
}  // namespace pelio::test
