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

}  // namespace
}  // namespace pelio::test
