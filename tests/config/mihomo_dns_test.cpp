/*
 * Tests the DNS section of the core's configuration: the default override text and how such text
 * is read, the changes made for TUN, the replacement of the section by an override, and the
 * override file on disk. The text tests work on values in memory; the file tests use the data
 * folder of the shared test world. The default text ties the two together, since it has to equal
 * what the writer gives, read back as default_dns_config(), and be the content of a newly created
 * file.
 */
#include <gtest/gtest.h>

#include "config/mihomo/dns_config.h"
#include "config/mihomo/mihomo_config.h"
#include "kit/log_capture.h"
#include "mihomo_fixture.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

// Compared byte for byte, so a change of spacing, order or comment in the written file shows up
// here. Patterns that begin with "*" are quoted because a plain "*" starts an alias in YAML; those
// that begin with "+." need no quotes. The hosts part is commented out, so reading the text gives
// no hosts.
constexpr std::string_view default_override_text =
    "# Pelio DNS Override Configuration\n"
    "# 该文件用于覆写 Mihomo 的 DNS 配置\n"
    "# 当 ENABLE_DNS_OVERRIDE 启用时自动应用\n"
    "\n"
    "dns:\n"
    "  enable: true\n"
    "  listen: 0.0.0.0:1053\n"
    "  ipv6: true\n"
    "  enhanced-mode: fake-ip\n"
    "  fake-ip-range: 198.18.0.1/16\n"
    "  fake-ip-filter:\n"
    "    - '*.lan'\n"
    "    - '*.local'\n"
    "    - '*.localhost'\n"
    "    - '*.localdomain'\n"
    "    - localhost.ptlogin2.qq.com\n"
    "    - +.stun.*.*\n"
    "    - +.stun.*.*.*\n"
    "    - +.stun.*.*.*.*\n"
    "    - +.stun.*.*.*.*.*\n"
    "    - lens.l.google.com\n"
    "    - stun.l.google.com\n"
    "    - time.windows.com\n"
    "    - time.apple.com\n"
    "    - time.asia.apple.com\n"
    "    - ntp.*.com\n"
    "    - '*.msftncsi.com'\n"
    "    - '*.msftconnecttest.com'\n"
    "    - '*.msftncs.com'\n"
    "  default-nameserver:\n"
    "    - 223.5.5.5\n"
    "    - 119.29.29.29\n"
    "    - 8.8.8.8\n"
    "  nameserver:\n"
    "    - https://doh.pub/dns-query\n"
    "    - https://dns.alidns.com/dns-query\n"
    "    - https://doh.360.cn/dns-query\n"
    "  fallback:\n"
    "    - https://1.1.1.1/dns-query\n"
    "    - https://dns.google/dns-query\n"
    "    - https://dns.quad9.net/dns-query\n"
    "  fallback-filter:\n"
    "    geoip: true\n"
    "    geoip-code: CN\n"
    "    ipcidr:\n"
    "      - 240.0.0.0/4\n"
    "    domain:\n"
    "      - +.google.com\n"
    "      - +.facebook.com\n"
    "      - +.youtube.com\n"
    "      - +.twitter.com\n"
    "      - +.github.com\n"
    "\n"
    "# hosts 覆盖 (可选)\n"
    "# hosts:\n"
    "#   'www.example.com': 127.0.0.1\n";

MihomoConfig config_with_default_dns() {
  MihomoConfig config;
  config.dns = default_dns_config();
  return config;
}

// Lists only four of the seven patterns that TUN needs, in the order they are added: the default
// filter already holds "ntp.*.com" and the two msft ones, and a pattern already present isn't
// added again.
std::vector<std::string> with_tun_patterns(std::vector<std::string> list) {
  for (const char* p : {"time.*.com", "time.*.gov", "time.*.edu.cn", "time1.*.com"}) list.emplace_back(p);
  return list;
}

TEST(MihomoDnsText, DefaultOverrideTextIsExactAndReadsBackAsTheDefaultSection) {
  EXPECT_EQ(write_dns_override_config(), default_override_text);
  auto read = read_dns_override_yaml(default_override_text);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->dns.has_value());
  EXPECT_EQ(*read->dns, default_dns_config());
  EXPECT_FALSE(read->hosts.has_value());
}

TEST(MihomoDnsText, ReadingRules) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool ok;
    std::optional<DnsConfig> dns;
  };
  // Left as constructed, this stands for a section that says only "enable: false", with the other
  // fields absent.
  DnsConfig only_disabled;
  DnsConfig listen_only;
  listen_only.enable = true;
  listen_only.listen = "127.0.0.1:53";
  // A file without a usable section is still a good read: a missing "dns" key and an empty one
  // both give no section. Once the section has content, "enable" is required and has to be a real
  // boolean, so the quoted 'true' is refused as text. A repeated key or a second document refuses
  // the file, so neither value is silently preferred.
  const Case cases[] = {
      {"no dns key", "hosts:\n  a.lan: 10.0.0.1\n", true, std::nullopt},
      {"empty dns", "dns:\n", true, std::nullopt},
      {"only comments", "# nothing\n", true, std::nullopt},
      {"enable false only", "dns:\n  enable: false\n", true, only_disabled},
      {"unknown keys skipped, null is absent",
       "dns:\n  enable: true\n  listen: 127.0.0.1:53\n  proxy-server-nameserver: [1.1.1.1]\n  ipv6: ~\nother: 1\n", true,
       listen_only},
      {"dns without enable", "dns:\n  listen: 0.0.0.0:53\n", false, std::nullopt},
      {"enable as text", "dns:\n  enable: 'true'\n", false, std::nullopt},
      {"list where text expected", "dns:\n  enable: true\n  listen: [a]\n", false, std::nullopt},
      {"hosts value is a list", "dns:\n  enable: true\nhosts:\n  a.lan: [1, 2]\n", false, std::nullopt},
      {"key given twice", "dns:\n  enable: true\n  enable: false\n", false, std::nullopt},
      {"second document", "dns:\n  enable: true\n---\ndns:\n  enable: false\n", false, std::nullopt},
      {"fallback-filter of wrong type", "dns:\n  enable: true\n  fallback-filter:\n    geoip: maybe\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_dns_override_yaml(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.name << (read ? "" : ": " + read.error());
    if (read && c.ok) {
      EXPECT_EQ(read->dns, c.dns) << c.name;
    }
  }
}

TEST(MihomoDnsText, TunAdjustmentTable) {
  struct Case {
    std::string_view name;
    std::function<void(MihomoConfig&)> prepare;
    bool ipv6;
    std::function<void(const DnsConfig&)> check;
  };
  const Case cases[] = {
      {"default section gets the four time patterns once", [](MihomoConfig&) {}, false,
       [](const DnsConfig& dns) {
         EXPECT_EQ(dns.fake_ip_filter, with_tun_patterns(*default_dns_config().fake_ip_filter));
         // The argument wins over the section: the default one has ipv6 on, and the call passes
         // false.
         EXPECT_EQ(dns.ipv6, false);
         EXPECT_EQ(dns.enhanced_mode, "fake-ip");
       }},
      {"no section at all becomes the default one", [](MihomoConfig& c) { c.dns.reset(); }, true,
       [](const DnsConfig& dns) {
         EXPECT_TRUE(dns.enable);
         EXPECT_EQ(dns.fake_ip_filter, with_tun_patterns(*default_dns_config().fake_ip_filter));
       }},
      {"redir-host stays", [](MihomoConfig& c) { c.dns->enhanced_mode = "redir-host"; }, true,
       [](const DnsConfig& dns) { EXPECT_EQ(dns.enhanced_mode, "redir-host"); }},
      {"other modes become fake-ip", [](MihomoConfig& c) { c.dns->enhanced_mode = "normal"; }, true,
       [](const DnsConfig& dns) { EXPECT_EQ(dns.enhanced_mode, "fake-ip"); }},
      {"REDIR-HOST is another mode", [](MihomoConfig& c) { c.dns->enhanced_mode = "REDIR-HOST"; }, true,
       [](const DnsConfig& dns) { EXPECT_EQ(dns.enhanced_mode, "fake-ip"); }},
      {"absent filter stays absent, range and ipv6 filled, enable forced",
       [](MihomoConfig& c) { c.dns = DnsConfig{}; }, true,
       [](const DnsConfig& dns) {
         // A DnsConfig as constructed has enable off, so the value seen here was set by the
         // adjustment.
         EXPECT_TRUE(dns.enable);
         EXPECT_FALSE(dns.fake_ip_filter.has_value());
         EXPECT_EQ(dns.fake_ip_range, "198.18.0.1/16");
         EXPECT_EQ(dns.ipv6, true);
         EXPECT_FALSE(dns.nameserver.has_value());
       }},
      {"present range stays", [](MihomoConfig& c) { c.dns->fake_ip_range = "28.0.0.1/8"; }, true,
       [](const DnsConfig& dns) { EXPECT_EQ(dns.fake_ip_range, "28.0.0.1/8"); }},
      {"empty filter gets all seven", [](MihomoConfig& c) { c.dns->fake_ip_filter = std::vector<std::string>{}; }, true,
       [](const DnsConfig& dns) {
         // An empty filter is treated unlike an absent one, which stays absent. As nothing is
         // present yet, all seven patterns are added, and this shows their full order: the two
         // msft ones, the four time ones, then ntp.
         EXPECT_EQ(dns.fake_ip_filter,
                   (std::vector<std::string>{"*.msftconnecttest.com", "*.msftncsi.com", "time.*.com", "time.*.gov",
                                             "time.*.edu.cn", "time1.*.com", "ntp.*.com"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, as prepare and the adjustment both change it.
    MihomoConfig config = config_with_default_dns();
    c.prepare(config);
    apply_tun_dns_config(config, c.ipv6);
    apply_tun_dns_config(config, c.ipv6);  // a second call adds nothing more
    ASSERT_TRUE(config.dns.has_value());
    c.check(*config.dns);
  }
}

TEST(MihomoDnsText, OverrideReplacesTheWholeSection) {
  MihomoConfig config = config_with_default_dns();
  LogCapture logs;
  // An override without a dns section changes nothing and logs nothing.
  apply_dns_override(config, DnsOverrideConfig{});
  EXPECT_EQ(config.dns, default_dns_config());
  EXPECT_TRUE(logs.with_message("Applied DNS override configuration").empty());

  DnsConfig replacement;
  // Sets nothing but enable, so the comparison below would fail if the listener or name servers of
  // the old section were merged in.
  replacement.enable = false;
  apply_dns_override(config, DnsOverrideConfig{replacement, std::nullopt});
  EXPECT_EQ(config.dns, replacement);
  EXPECT_EQ(logs.with_message("Applied DNS override configuration").size(), 1u);
}

class MihomoDnsFile : public test::MihomoTest {};

TEST_F(MihomoDnsFile, CreatedOnceWithTheDefaultTextAndNeverRewritten) {
  LogCapture logs;
  auto created = ensure_dns_override_file();
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created, dns_file());
  EXPECT_EQ(read_file(dns_file()), default_override_text);
  // The account's alone, as every file of the data folder.
  EXPECT_EQ(fs::status(dns_file()).permissions() & fs::perms::all, private_file_mode);
  EXPECT_EQ(logs.with_message("Created default DNS config at \"" + dns_file().string() + "\"").size(), 1u);

  // The second text isn't valid YAML and is kept as well: the call asks whether the file is there,
  // not whether it can be used, so a user's half-finished edit isn't lost.
  for (const std::string text : {"dns:\n  enable: false\n", "not: [valid"}) {
    write_file(dns_file(), text);
    // Drops the line logged by the creation above, which would otherwise make the last check of
    // the loop fail.
    logs.clear();
    ASSERT_TRUE(ensure_dns_override_file().has_value());
    EXPECT_EQ(read_file(dns_file()), text);
    EXPECT_FALSE(logs.contains("Created default DNS config"));
  }
}

TEST_F(MihomoDnsFile, LoadOutcomes) {
  auto none = load_dns_override();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Valid YAML with a list where a boolean belongs, so the failure is one of parsing.
  write_file(dns_file(), "dns:\n  enable: [true]\n");
  auto bad = load_dns_override();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), "E3003");
  EXPECT_TRUE(bad.error().message_text().starts_with("Failed to parse DNS config: ")) << bad.error().message_text();

  // The byte 0xFF never occurs in UTF-8. Such a file fails as a read error, before its YAML is
  // looked at.
  write_file(dns_file(), "dns:\n  enable: true\n  listen: \"\xff\"\n");
  auto not_utf8 = load_dns_override();
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_TRUE(not_utf8.error().message_text().starts_with("Failed to read DNS config: ")) << not_utf8.error().message_text();

  // The file has to go first, since a folder can't be created under a name that a file holds.
  fs::remove(dns_file());
  fs::create_directories(dns_file());
  auto folder = load_dns_override();
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().message_text().starts_with("Failed to read DNS config: ")) << folder.error().message_text();
  ASSERT_TRUE(ensure_dns_override_file().has_value());  // a folder of that name counts as the file
  EXPECT_TRUE(fs::is_directory(dns_file()));
}

TEST_F(MihomoDnsFile, NoDataFolderNoFile) {
  // Takes the data directory away. The load then fails, whereas a folder without the file gives a
  // good result with no override in it.
  set_global_app_handle(nullptr);
  auto ensured = ensure_dns_override_file();
  ASSERT_FALSE(ensured.has_value());
  EXPECT_EQ(ensured.error().message_text(), "Cannot determine data directory");
  EXPECT_FALSE(load_dns_override().has_value());
}

}  // namespace
}  // namespace pelio
