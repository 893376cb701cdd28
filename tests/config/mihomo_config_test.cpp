/*
 * Checks how user settings become the config.yaml of the core. generate_default_config() turns the
 * settings and the DNS override file into a MihomoConfig record, choosing ports that are free at
 * that moment; mihomo_config_to_yaml() and to_yaml_string() give its text; save_mihomo_config()
 * adds the header and the controller secret and writes the file. Most tests compare exact text, so
 * key order and quoting count as behaviour. Log messages are checked as well, because they show
 * which path the generation took.
 */
#include <gtest/gtest.h>

#include "config/mihomo/config_files.h"
#include "config/mihomo/controller_access.h"
#include "config/mihomo/mihomo_config.h"
#include "kit/fake_clock.h"
#include "kit/log_capture.h"
#include "mihomo_fixture.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using test::FakeClock;
using test::LogCapture;
using test::PortHolder;

// The dns section of config.yaml with the default (or default-equal override) section, LAN
// sharing off: the listener answers this computer only.
constexpr std::string_view default_dns_yaml =
    "dns:\n"
    "  enable: true\n"
    "  listen: 127.0.0.1:1053\n"
    "  ipv6: true\n"
    "  enhanced-mode: fake-ip\n"
    "  fake-ip-range: 198.18.0.1/16\n"
    "  default-nameserver:\n"
    "  - 223.5.5.5\n"
    "  - 119.29.29.29\n"
    "  - 8.8.8.8\n"
    "  nameserver:\n"
    "  - https://doh.pub/dns-query\n"
    "  - https://dns.alidns.com/dns-query\n"
    "  - https://doh.360.cn/dns-query\n"
    "  fallback:\n"
    "  - https://1.1.1.1/dns-query\n"
    "  - https://dns.google/dns-query\n"
    "  - https://dns.quad9.net/dns-query\n"
    "  fake-ip-filter:\n"
    "  - '*.lan'\n"
    "  - '*.local'\n"
    "  - '*.localhost'\n"
    "  - '*.localdomain'\n"
    "  - localhost.ptlogin2.qq.com\n"
    "  - +.stun.*.*\n"
    "  - +.stun.*.*.*\n"
    "  - +.stun.*.*.*.*\n"
    "  - +.stun.*.*.*.*.*\n"
    "  - lens.l.google.com\n"
    "  - stun.l.google.com\n"
    "  - time.windows.com\n"
    "  - time.apple.com\n"
    "  - time.asia.apple.com\n"
    "  - ntp.*.com\n"
    "  - '*.msftncsi.com'\n"
    "  - '*.msftconnecttest.com'\n"
    "  - '*.msftncs.com'\n"
    "  fallback-filter:\n"
    "    geoip: true\n"
    "    geoip-code: CN\n"
    "    ipcidr:\n"
    "    - 240.0.0.0/4\n"
    "    domain:\n"
    "    - +.google.com\n"
    "    - +.facebook.com\n"
    "    - +.youtube.com\n"
    "    - +.twitter.com\n"
    "    - +.github.com\n";

// Tests that generate a document use settings with free ports unless ports are their subject, so a
// port in use on the machine does not change the expected text or add warnings.
class MihomoConfigFile : public test::MihomoTest {
 protected:
  fs::path config_file() const { return data_dir() / "mihomo" / "config.yaml"; }

  // Settings whose two preferred ports are free right now.
  UserSettings settings_with_free_ports() {
    UserSettings settings;
    settings.proxy.mixed_port = test::free_port_with_room();
    settings.proxy.controller_port = test::free_port_with_room();
    return settings;
  }

  // The generated document follows after one blank line. The time is passed as text, already in
  // the local zone.
  std::string header(std::string_view time) { return "# Pelio Mihomo Configuration\n# Generated at: " + std::string(time) + "\n\n"; }
};

TEST_F(MihomoConfigFile, DefaultDocumentIsExact) {
  // The header shows local time, so the zone is fixed to make the expected text the same on every
  // machine.
  test::ScopedEnv tz("TZ", "UTC");
  const UserSettings settings = settings_with_free_ports();
  LogCapture logs;
  const MihomoConfig config = generate_default_config(settings);
  // The record has no secret at this point: saving creates one and puts it in the file, while the
  // const record stays without it.
  EXPECT_FALSE(config.secret.has_value());
  FakeClock clock;  // 2025-01-31T08:15:42Z
  ASSERT_TRUE(save_mihomo_config(config, config_file(), clock).has_value());

  // The secret differs from file to file, so it is read back first and then built into the
  // expected text. Its form is checked apart: 32 lowercase hexadecimal digits, which is 16 bytes.
  const auto secret = get_controller_secret(config_file());
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->size(), 32u);
  EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string expected = header("2025-01-31 08:15:42") + "mixed-port: " + std::to_string(settings.proxy.mixed_port) +
                               "\n"
                               "allow-lan: false\n"
                               "ipv6: true\n"
                               "unified-delay: true\n"
                               "mode: rule\n"
                               "log-level: info\n"
                               "external-controller: 127.0.0.1:" +
                               std::to_string(settings.proxy.controller_port) + "\nsecret: " + *secret + "\n" +
                               std::string(default_dns_yaml) + "rules:\n- MATCH,DIRECT\n";
  EXPECT_EQ(read_file(config_file()), expected);
  // The file holds the controller secret, so only the owner may read or write it (mode 0600). The
  // mask leaves just the permission bits to compare.
  EXPECT_EQ(fs::status(config_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(logs.with_message("Mihomo config saved to \"" + config_file().string() + "\"").size(), 1u);
  // First generation: the override file was created, read back and applied.
  EXPECT_EQ(logs.with_message("Applied DNS override configuration").size(), 1u);
  EXPECT_TRUE(fs::exists(dns_file()));
  EXPECT_EQ(logs.count(LogLevel::Warn, ""), 0u);
}

TEST_F(MihomoConfigFile, HeaderCarriesLocalTime) {
  // In a POSIX zone text the number is what must be added to local time to get UTC, so JST-9 lies
  // nine hours ahead: 08:15:42 UTC becomes 17:15:42.
  test::ScopedEnv tz("TZ", "JST-9");
  FakeClock clock;
  ASSERT_TRUE(save_mihomo_config(MihomoConfig{}, config_file(), clock).has_value());
  EXPECT_TRUE(read_file(config_file()).starts_with(header("2025-01-31 17:15:42"))) << read_file(config_file());
}

TEST_F(MihomoConfigFile, SecretIsKeptAcrossRewritesAndARecordSecretWins) {
  ASSERT_TRUE(save_mihomo_config(MihomoConfig{}, config_file()).has_value());
  const auto first = get_controller_secret(config_file());
  ASSERT_TRUE(first.has_value());
  // The new record carries no secret, so the old one must be taken from the existing file before
  // it is overwritten. Otherwise each rewrite would change the secret.
  ASSERT_TRUE(save_mihomo_config(generate_default_config(settings_with_free_ports()), config_file()).has_value());
  EXPECT_EQ(get_controller_secret(config_file()), first);

  MihomoConfig own;
  own.secret = "123456";  // a numeric secret stays a text
  ASSERT_TRUE(save_mihomo_config(own, config_file()).has_value());
  // Without the quotes a YAML reader would take 123456 for a number.
  EXPECT_NE(read_file(config_file()).find("secret: '123456'\n"), std::string::npos);
  EXPECT_EQ(get_controller_secret(config_file()), "123456");

  // Another file gets a secret of its own.
  const fs::path other = data_dir() / "other" / "config.yaml";
  // The folder does not exist yet; saving creates it.
  ASSERT_TRUE(save_mihomo_config(MihomoConfig{}, other).has_value());
  EXPECT_NE(get_controller_secret(other), first);
}

// The two failures come from different steps. A plain file where the folder should be stops the
// creation of the folder, and a folder where the file should be stops the write. Only the start of
// each message is compared, as the rest depends on the cause.
TEST_F(MihomoConfigFile, WriteFailuresAreReported) {
  write_file(data_dir() / "blocker", "a file where a folder should be");
  auto no_folder = save_mihomo_config(MihomoConfig{}, data_dir() / "blocker" / "config.yaml");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().code(), "E3003");
  EXPECT_TRUE(no_folder.error().message_text().starts_with("Failed to create config directory: "));

  fs::create_directories(config_file());  // a folder in the file's place
  auto no_file = save_mihomo_config(MihomoConfig{}, config_file());
  ASSERT_FALSE(no_file.has_value());
  EXPECT_TRUE(no_file.error().message_text().starts_with("Failed to write config file: "))
      << no_file.error().message_text();
}

TEST_F(MihomoConfigFile, BusyPreferredPortsMoveToTheNextFreeOne) {
  UserSettings settings;
  // Holding the port makes it busy for the search. The expected result also needs the port after
  // it to be free: with 20000 held, the mixed port becomes 20001.
  PortHolder busy(test::free_port_with_room());
  ASSERT_TRUE(busy.held());
  settings.proxy.mixed_port = busy.port();
  settings.proxy.controller_port = test::free_port_with_room();
  LogCapture logs;
  MihomoConfig config = generate_default_config(settings);
  EXPECT_EQ(config.mixed_port, busy.port() + 1);
  EXPECT_EQ(config.external_controller, "127.0.0.1:" + std::to_string(settings.proxy.controller_port));
  EXPECT_EQ(logs.count(LogLevel::Warn, "Port " + std::to_string(busy.port()) + " is occupied, searching for alternative..."), 1u);
  EXPECT_EQ(logs.with_message("Mixed port changed: " + std::to_string(busy.port()) + " -> " + std::to_string(busy.port() + 1)).size(), 1u);
  EXPECT_FALSE(logs.contains("Controller port changed"));

  // Both preferred ports equal: the mixed port keeps it, the controller takes the next one.
  const std::uint16_t shared = test::free_port_with_room();
  settings.proxy.mixed_port = shared;
  settings.proxy.controller_port = shared;
  // The first half logged "Mixed port changed", which would make the last check fail.
  logs.clear();
  config = generate_default_config(settings);
  EXPECT_EQ(config.mixed_port, shared);
  EXPECT_EQ(config.external_controller, "127.0.0.1:" + std::to_string(shared + 1));
  EXPECT_EQ(logs.count(LogLevel::Warn, "Port " + std::to_string(shared) + " is occupied, searching for alternative..."), 1u);
  EXPECT_EQ(logs.with_message("Controller port changed: " + std::to_string(shared) + " -> " + std::to_string(shared + 1)).size(), 1u);
  EXPECT_FALSE(logs.contains("Mixed port changed"));
}

// 65535 is the highest port, so the search has nowhere to go and returns nothing. The document
// then keeps the preferred port, and no change is logged.
TEST_F(MihomoConfigFile, LastPortBusyIsWrittenAnyway) {
  PortHolder last(65535);
  if (!last.held()) GTEST_SKIP() << "port 65535 is in use on this machine";
  UserSettings settings = settings_with_free_ports();
  settings.proxy.mixed_port = 65535;
  LogCapture logs;
  const MihomoConfig config = generate_default_config(settings);
  EXPECT_EQ(config.mixed_port, 65535);
  EXPECT_FALSE(logs.contains("Mixed port changed"));
  EXPECT_EQ(find_available_port(65535, {}), std::nullopt);
}

TEST_F(MihomoConfigFile, PortSearchSkipsTakenAndBusyPorts) {
  // Room for four ports: base and base + 2 are listed as taken, base + 1 is held, and base + 3 is
  // the first one left.
  const std::uint16_t base = test::free_port_with_room(4);
  PortHolder busy(base + 1);
  ASSERT_TRUE(busy.held());
  EXPECT_TRUE(is_port_available(base));
  EXPECT_FALSE(is_port_available(base + 1));
  // The list is needed because a port that was chosen but not yet opened still looks available.
  // The cast is there because base + 2 is an int and would not narrow inside the braces.
  const std::uint16_t taken[] = {base, static_cast<std::uint16_t>(base + 2)};
  EXPECT_EQ(find_available_port(base, taken), base + 3);
  EXPECT_EQ(find_available_port(base, {}), base);
}

// Some TUN settings are replaced and others pass through. The inputs differ from the fixed values
// on purpose: stack "system" becomes gvisor, the interface name becomes Mihomo and strict_route
// turns true, while auto_route, dns_hijack and mtu keep what the user set.
TEST_F(MihomoConfigFile, TunSectionTakesFixedValues) {
  UserSettings settings = settings_with_free_ports();
  settings.tun.enable = true;
  settings.tun.stack = "system";
  settings.tun.strict_route = false;
  settings.tun.auto_route = false;
  settings.tun.interface_name = "ignored";
  settings.tun.dns_hijack = {"any:53", "tcp://any:53"};
  settings.tun.mtu = 1500;
  const MihomoConfig config = generate_default_config(settings);
  ASSERT_TRUE(config.tun.has_value());
  EXPECT_EQ(config.tun->stack, "gvisor");
  EXPECT_EQ(config.tun->device, "Mihomo");
  EXPECT_TRUE(config.tun->strict_route);
  EXPECT_FALSE(config.tun->auto_route);
  EXPECT_EQ(config.tun->dns_hijack, settings.tun.dns_hijack);

  const std::string text = to_yaml_string(mihomo_config_to_yaml(config)).value();
  // The text ends with the dns key, which also proves that the tun section stands directly before
  // it.
  EXPECT_NE(text.find("tun:\n  enable: true\n  stack: gvisor\n  device: Mihomo\n  auto-route: false\n  strict-route: true\n"
                      "  auto-detect-interface: true\n  dns-hijack:\n  - any:53\n  - tcp://any:53\n  mtu: 1500\ndns:\n"),
            std::string::npos)
      << text;
  // The dns section of the TUN configuration: the time patterns added after the defaults.
  EXPECT_NE(text.find("  - '*.msftncs.com'\n  - time.*.com\n  - time.*.gov\n  - time.*.edu.cn\n  - time1.*.com\n  fallback-filter:"),
            std::string::npos);

  settings.tun.stack = "";
  EXPECT_EQ(generate_default_config(settings).tun->stack, "");
}

// Each case writes one override file and compares the whole dns section. A case that expects
// default_dns_yaml is one where the file must be ignored altogether, not applied in part.
TEST_F(MihomoConfigFile, OverrideFileDecidesTheDnsSection) {
  struct Case {
    std::string_view name;
    std::string_view file;
    bool tun;
    std::string_view expected_dns;  // the dns part of the YAML, up to "rules:"
  };
  const Case cases[] = {
      {"only enable false", "dns:\n  enable: false\n", false, "dns:\n  enable: false\n"},
      {"unknown keys and hosts dropped",
       "dns:\n  enable: true\n  proxy-server-nameserver: [1.1.1.1]\n  nameserver: [tls://dns.example]\nhosts:\n  a.lan: 10.0.0.1\n",
       false, "dns:\n  enable: true\n  nameserver:\n  - tls://dns.example\n"},
      {"bad hosts value ignores the file", "dns:\n  enable: false\nhosts:\n  a.lan: [1]\n", false, default_dns_yaml},
      {"dns without enable ignored", "dns:\n  listen: 0.0.0.0:53\n", false, default_dns_yaml},
      {"no dns key", "hosts: {}\n", false, default_dns_yaml},
      {"unparsable file", "dns: [\n", false, default_dns_yaml},
      {"TUN fills what the override lacks", "dns:\n  enable: false\n  enhanced-mode: normal\n", true,
       "dns:\n  enable: true\n  ipv6: false\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"},
      {"TUN keeps redir-host", "dns:\n  enable: true\n  enhanced-mode: redir-host\n  fake-ip-range: 10.0.0.0/8\n", true,
       "dns:\n  enable: true\n  ipv6: false\n  enhanced-mode: redir-host\n  fake-ip-range: 10.0.0.0/8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dns_file(), std::string(c.file));
    UserSettings settings = settings_with_free_ports();
    settings.tun.enable = c.tun;
    // Turned off to show where it counts: the default section still says ipv6: true without TUN,
    // while both TUN cases expect ipv6: false.
    settings.proxy.ipv6 = false;
    LogCapture logs;
    const std::string text = to_yaml_string(mihomo_config_to_yaml(generate_default_config(settings))).value();
    // The cut relies on rules following dns directly. In the TUN cases the earlier dns-hijack key
    // does not match, because the search text has a colon and a line end right after "dns".
    const auto from = text.find("dns:\n");
    const auto to = text.find("rules:\n");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // The defaults double as the mark for an ignored file, so a case whose override spelled out
    // exactly the defaults would not fit here: it would be applied and logged.
    if (c.expected_dns == default_dns_yaml) {
      EXPECT_EQ(text.substr(from, to - from), default_dns_yaml);
      EXPECT_FALSE(logs.contains("Applied DNS override configuration"));
    } else {
      EXPECT_EQ(text.substr(from, to - from), c.expected_dns);
      EXPECT_EQ(logs.with_message("Applied DNS override configuration").size(), 1u);
    }
    EXPECT_EQ(read_file(dns_file()), c.file);  // never rewritten
  }
}

TEST_F(MihomoConfigFile, DnsListenerIsLocalUnlessTheLanMayUseTheProxy) {
  const struct {
    // A case without text runs with no file, so the generation has to create the default one.
    std::string_view file;  // dns_config.yaml
    bool allow_lan;
    std::string_view listen;
  } cases[] = {
      {"", false, "127.0.0.1:1053"},  // the default text (0.0.0.0:1053)
      {"", true, "0.0.0.0:1053"},
      {"dns:\n  enable: true\n  listen: '[::]:5353'\n", false, "127.0.0.1:5353"},
      {"dns:\n  enable: true\n  listen: ':53'\n", false, "127.0.0.1:53"},
      {"dns:\n  enable: true\n  listen: '[::]:5353'\n", true, "'[::]:5353'"},
      {"dns:\n  enable: true\n  listen: 127.0.0.2:5353\n", false, "127.0.0.2:5353"},
      {"dns:\n  enable: true\n  listen: 192.168.1.2:53\n", false, "127.0.0.1:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.allow_lan ? " LAN" : ""));
    // Removes what the case before left, which would otherwise be read in place of the default
    // text.
    fs::remove(dns_file());
    if (!c.file.empty()) write_file(dns_file(), std::string(c.file));
    const std::string before = c.file.empty() ? std::string() : read_file(dns_file());
    UserSettings settings = settings_with_free_ports();
    settings.proxy.allow_lan = c.allow_lan;
    const std::string text = to_yaml_string(mihomo_config_to_yaml(generate_default_config(settings))).value();
    EXPECT_NE(text.find("\n  listen: " + std::string(c.listen) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(c.allow_lan ? "allow-lan: true\n" : "allow-lan: false\n"), std::string::npos);
    // The stored DNS settings stay as the user wrote them.
    if (c.file.empty()) {
      EXPECT_NE(read_file(dns_file()).find("0.0.0.0:1053"), std::string::npos);
    } else {
      EXPECT_EQ(read_file(dns_file()), before);
    }
  }
}

// Without the handle there is no place for the override file. The generation must fall back to the
// built-in DNS values without logging anything about it, and the listener is still made local.
TEST_F(MihomoConfigFile, NoDataFolderStillGivesADocument) {
  set_global_app_handle(nullptr);
  LogCapture logs;
  const MihomoConfig config = generate_default_config(settings_with_free_ports());
  DnsConfig local = default_dns_config();
  local.listen = "127.0.0.1:1053";  // LAN sharing is off
  EXPECT_EQ(config.dns, local);
  EXPECT_EQ(config.rules, (std::vector<std::string>{"MATCH,DIRECT"}));
  EXPECT_FALSE(logs.contains("DNS"));
}

// A field that is not set must leave no key at all, neither an empty one nor a null. The expected
// text also fixes the order, with rule-providers ahead of proxy-providers although the record is
// filled the other way round.
TEST_F(MihomoConfigFile, OptionalRecordKeysAreLeftOut) {
  MihomoConfig config;
  config.proxy_groups = std::vector<ProxyGroupConfig>{{.name = "auto", .type = "url-test"}};
  config.proxy_providers = std::map<std::string, ProxyProviderConfig>{
      {"pool", {.type = "http", .health_check = HealthCheckConfig{true, "http://127.0.0.1/generate_204", 300}}}};
  config.rule_providers = std::map<std::string, RuleProviderConfig>{{"ads", {.type = "file", .behavior = "domain"}}};
  const std::string text = to_yaml_string(mihomo_config_to_yaml(config)).value();
  EXPECT_NE(text.find("proxy-groups:\n- name: auto\n  type: url-test\nrule-providers:\n  ads:\n    type: file\n"
                      "    behavior: domain\nproxy-providers:\n  pool:\n    type: http\n    health-check:\n      enable: true\n"
                      "      url: http://127.0.0.1/generate_204\n      interval: 300\n"),
            std::string::npos)
      << text;
  // These are searched as parts of the whole text, so no name or value set above may contain one
  // of them.
  for (std::string_view absent : {"secret:", "tun:", "dns:", "proxies:", "rules:"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  // The byte 0xFF never occurs in valid UTF-8, so the writer must report an error instead of
  // producing a broken document.
  EXPECT_FALSE(to_yaml_string(yaml::Node::string("\xff")).has_value());
}

TEST_F(MihomoConfigFile, PathExistsForFilesAndFolders) {
  write_file(data_dir() / "file", "x");
  EXPECT_TRUE(path_exists(data_dir()));
  EXPECT_TRUE(path_exists(data_dir() / "file"));
  EXPECT_FALSE(path_exists(data_dir() / "missing"));
  // Looking below a plain file must give a simple false, just like a missing name, and not an
  // exception.
  EXPECT_FALSE(path_exists(data_dir() / "file" / "below"));
}

}  // namespace
}  // namespace pelio
