// Known folders, the program's own folder and the Windows version query, each checked against
// what the system says through another door.

#include <gtest/gtest.h>
#include <shlobj.h>

#include "platform/folders.h"
#include "platform/os_info.h"
#include "platform/windows/win_util.h"

namespace pelio::test {
namespace {

std::filesystem::path environment_path(const wchar_t* name) {
  wchar_t buffer[MAX_PATH * 2];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, MAX_PATH * 2);
  return n == 0 ? std::filesystem::path() : std::filesystem::path(std::wstring(buffer, n));
}

TEST(KnownFolders, RoamingAndLocalApplicationData) {
  const auto roaming = platform::user_data_folder();
  const auto local = platform::user_local_data_folder();
  ASSERT_TRUE(roaming.has_value());
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*roaming, environment_path(L"APPDATA"));
  EXPECT_EQ(*local, environment_path(L"LOCALAPPDATA"));
  EXPECT_NE(*roaming, *local);
}

TEST(KnownFolders, TheProgramsOwnFolder) {
  wchar_t buffer[MAX_PATH * 2];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH * 2);
  EXPECT_EQ(platform::executable_folder(), std::filesystem::path(std::wstring(buffer, n)).parent_path());
  EXPECT_TRUE(platform::executable_folder()->is_absolute());
}

TEST(OsVersion, TheBuildNumberIsTheOneTheRegistryHolds) {
  wchar_t text[32] = {};
  DWORD size = sizeof text;
  ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentBuildNumber",
                           RRF_RT_REG_SZ, nullptr, text, &size),
            ERROR_SUCCESS);
  const auto build = platform::windows_build_number();
  ASSERT_TRUE(build.has_value());
  EXPECT_EQ(*build, static_cast<std::uint32_t>(std::stoul(text)));
  EXPECT_EQ(platform::platform_name(), "windows");
}

// What get_platform_info and get_system_info report on Windows: "windows" for the system and
// the word "Windows" (not a version number) for its version; the host name is COMPUTERNAME as
// it stands, or "unknown" without it or when it is not valid Unicode.
TEST(SystemInfo, TheWindowsWordsAndTheHostName) {
  EXPECT_EQ(platform::platform_name(), "windows");
  EXPECT_EQ(platform::os_version_text(), "Windows");
  EXPECT_EQ(platform::build_arch(), "x86_64");

  wchar_t saved[256] = {};
  const DWORD had = ::GetEnvironmentVariableW(L"COMPUTERNAME", saved, 256);
  struct Restore {
    const wchar_t* value;
    ~Restore() { ::_wputenv_s(L"COMPUTERNAME", value); }
  } restore{had != 0 ? saved : L""};

  ASSERT_EQ(::_wputenv_s(L"COMPUTERNAME", L" Desk-\u00e9 01 "), 0);
  EXPECT_EQ(platform::host_name(), " Desk-\xc3\xa9 01 ");  // no trimming, no case change
  ASSERT_EQ(::_wputenv_s(L"COMPUTERNAME", L"bad\xd800"), 0);
  EXPECT_EQ(platform::host_name(), "unknown");
  ASSERT_EQ(::_wputenv_s(L"COMPUTERNAME", L""), 0);  // removes it
  EXPECT_EQ(platform::host_name(), "unknown");
}

}  // namespace
}  // namespace pelio::test
