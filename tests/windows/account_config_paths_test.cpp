// The START check of an account's configuration in the Windows build: the same check as on Linux
// (tests/service/account_config_test.cpp runs here too), here with Windows paths: drives, both
// separators, the \\?\ and \\.\ prefixes, shares, names relative to a drive, and the DOS device
// names as this system maps them.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_config.h"
#include "utils/path_text.h"

namespace pelio::helper {
namespace {

const std::filesystem::path folder = L"C:\\Program Files\\Pelio\\run\\core-1000";

TEST(AccountConfigWindows, FilesOffTheWorkingFolderAreRefusedInEveryWindowsForm) {
  for (const std::string path :
       {R"(C:\Windows\System32\config\SAM)", "C:/Windows/win.ini", R"(D:\Program Files\Pelio\run\core-1000\x)",
        R"(\\?\C:\Windows\win.ini)", R"(\\?\C:\Program Files\Pelio\run\core-1000\x)", R"(\\.\PhysicalDrive0)",
        R"(\\.\C:\Program Files\Pelio\run\core-1000\x)", "//?/C:/Program Files/Pelio/run/core-1000/x",
        R"(\??\C:\Program Files\Pelio\run\core-1000\x)", R"(\\?\UNC\attacker\share\x)",
        R"(\\attacker\share\sub.yaml)", "//attacker/share/sub.yaml", R"(..\core-1001\sub.yaml)", "../core-1001/x",
        R"(C:..\x)", R"(C:\Program Files\Pelio\run\core-1000\..\..\..\Windows\win.ini)",
        R"(C:\Program Files\Pelio\run\core-10000\x)", R"(\Windows\win.ini)",
        R"(C:\Users\other\AppData\Roaming\-----BEGIN\..\..\..\sub.yaml)"}) {
    for (const std::string key : {"proxy-providers:\n  p: {type: file, PATH: '", "tls: {certificate: '",
                                  "proxies:\n  - {name: s, type: ssh, server: a, port: 22, private-key: '"}) {
      const std::string config = key + path + "'}\n";
      const auto refused = check_account_config(config, folder);
      ASSERT_FALSE(refused.has_value()) << config;
      EXPECT_NE(refused.error().find("is outside the core's working folder"), std::string::npos) << refused.error();
    }
  }
}

TEST(AccountConfigWindows, FilesInsideTheWorkingFolderAreTaken) {
  for (const std::string path : {R"(providers\p.yaml)", "./providers/p.yaml", R"(C:\Program Files\Pelio\run\core-1000\p.yaml)",
                                 "C:/Program Files/Pelio/run/core-1000/rules/ads.yaml", R"(a\..\b.yaml)"}) {
    const std::string config = "proxy-providers:\n  p: {type: file, path: '" + path + "'}\n";
    EXPECT_TRUE(check_account_config(config, folder).has_value()) << config;
  }
  EXPECT_TRUE(check_account_config("tls: {certificate: \"-----BEGIN CERTIFICATE-----\\nMIIB/x+y\\n-----END CERTIFICATE-----\\n\"}\n",
                                   folder)
                  .has_value());
}

// Where the system itself reads a name in the working folder as a device (its full path turns into
// \\.\NAME), the check refuses it; the names it takes stay files of the folder. Windows versions
// differ in what they map (COM0 and the superscript digits are reserved without being mapped by
// every one), so the check refuses more than this system maps, never less.
TEST(AccountConfigWindows, WhatThisSystemOpensAsADeviceIsRefused) {
  const std::vector<std::wstring> devices = {L"NUL",  L"nul.", L"NUL .txt", L"AUX.txt", L"Con . ", L"PRN",  L"COM1",
                                             L"COM1:", L"com9.yaml", L"LPT1", L"lpt8", L"CONIN$", L"CONOUT$",
                                             L"NUL:stream", L"COM0", L"LPT0", L"COM\u00B9", L"LPT\u00B3"};
  const std::vector<std::wstring> files = {L"NULL",      L"COM10",         L"CONSOLE.yaml",
                                           L"AUXILIARY", L"x.yaml:stream", L"COM\u2074"};
  const auto system_path = [](const std::wstring& name) {
    const std::wstring path = folder.native() + L"\\providers\\" + name;
    std::wstring full(MAX_PATH, L'\0');
    full.resize(::GetFullPathNameW(path.c_str(), MAX_PATH, full.data(), nullptr));
    return full;
  };
  const auto config = [](const std::wstring& name) {
    const std::filesystem::path path = std::filesystem::path(L"providers") / name;
    return "proxy-providers:\n  p: {type: file, path: '" + path_to_utf8(path) + "'}\n";
  };
  int mapped = 0;
  for (const auto& name : devices) {
    const auto refused = check_account_config(config(name), folder);
    ASSERT_FALSE(refused.has_value()) << config(name);
    EXPECT_NE(refused.error().find("names the device"), std::string::npos) << refused.error();
    if (system_path(name).starts_with(L"\\\\.\\")) ++mapped;
  }
  // Wine maps all of them but COM0, LPT0 and the superscripts: the list holds devices, not only
  // names the check happens to refuse.
  EXPECT_GE(mapped, 14);
  for (const auto& name : files) {
    EXPECT_EQ(system_path(name), folder.native() + L"\\providers\\" + name) << config(name);
    EXPECT_TRUE(check_account_config(config(name), folder).has_value()) << config(name);
  }
  // Both separators, every part, the folder's own full path, the device's own.
  for (const std::string path : {R"(providers\NUL)", R"(providers\aux\sub.yaml)", R"(.\CONOUT$)",
                                 R"(C:\Program Files\Pelio\run\core-1000\COM1.yaml)", "rules/Lpt2\\x.yaml",
                                 R"(\\.\NUL)"}) {
    const auto refused = check_account_config("rule-providers:\n  r: {type: file, path: '" + path + "'}\n", folder);
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_NE(refused.error().find("names the device"), std::string::npos) << refused.error();
  }
}

TEST(AccountConfigWindows, ListenersAndTheControllerFollowTheSameRules) {
  const auto low = check_account_config("listeners:\n  - {name: in, type: mixed, PORT: 80}\n", folder);
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error(), "Configuration refused: listeners port uses port 80, below 1024, where only root may listen");
  EXPECT_FALSE(check_account_config("external-controller: 0.0.0.0:9090\n", folder).has_value());
  EXPECT_FALSE(check_account_config("a: [\n", folder).has_value());
}

}  // namespace
}  // namespace pelio::helper
