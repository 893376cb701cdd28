// The START check of an account's configuration in the Windows build: the same check as on Linux
// (tests/service/account_config_test.cpp runs here too), here with Windows paths: drives, both
// separators, the \\?\ and \\.\ prefixes, shares, and names relative to a drive.

#include <gtest/gtest.h>

#include <string>

#include "account_config.h"

namespace pelio::helper {
namespace {

const std::filesystem::path folder = L"C:\\Program Files\\Pelio\\run\\core-1000";

TEST(AccountConfigWindows, FilesOffTheWorkingFolderAreRefusedInEveryWindowsForm) {
  for (const std::string path :
       {R"(C:\Windows\System32\config\SAM)", "C:/Windows/win.ini", R"(D:\Program Files\Pelio\run\core-1000\x)",
        R"(\\?\C:\Windows\win.ini)", R"(\\?\C:\Program Files\Pelio\run\core-1000\x)", R"(\\.\PhysicalDrive0)",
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

TEST(AccountConfigWindows, ListenersAndTheControllerFollowTheSameRules) {
  const auto low = check_account_config("listeners:\n  - {name: in, type: mixed, PORT: 80}\n", folder);
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error(), "Configuration refused: listeners port uses port 80, below 1024, where only root may listen");
  EXPECT_FALSE(check_account_config("external-controller: 0.0.0.0:9090\n", folder).has_value());
  EXPECT_FALSE(check_account_config("a: [\n", folder).has_value());
}

}  // namespace
}  // namespace pelio::helper
