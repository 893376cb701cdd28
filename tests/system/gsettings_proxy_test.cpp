// The desktop proxy setting through GSettings, kept in a key file of GLib's keyfile back end in
// a temporary folder. GLib's own `gsettings` tool, pointed at the same file, is the other
// program that reads what the client wrote and changes it behind the client's back.

#include "platform/linux/gsettings_system_proxy.h"

#include "kit/temp_data_home.h"
#include "platform/process.h"
#include "system/system_proxy.h"

#include <gtest/gtest.h>

namespace pelio::test {
namespace {

using platform::OsProxySetting;

TEST(GSettingsBypass, EntriesBecomeIgnoreHosts) {
  const struct {
    std::string bypass;
    std::vector<std::string> hosts;
  } cases[] = {
      {"localhost;127.*;192.168.*;10.*;172.16.*;<local>",
       {"localhost", "127.0.0.0/8", "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/16"}},
      {"10.1.2.*", {"10.1.2.0/24"}},
      {" localhost ; ;;<local>", {"localhost"}},
      {"", {}},
      // Not a numeric prefix with a wildcard: kept as the desktop reads host patterns.
      {"*.example.org;256.*;1.2.3.4.*;a.*;10.*.*;*", {"*.example.org", "256.*", "1.2.3.4.*", "a.*", "10.*.*", "*"}},
      {"010.*", {"10.0.0.0/8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::bypass_to_ignore_hosts(c.bypass), c.hosts) << c.bypass;
}

class GSettingsProxy : public ::testing::Test {
 protected:
  std::filesystem::path keyfile() const { return home_.config_home() / "glib-2.0" / "settings" / "keyfile"; }

  // `gsettings` on the same key file (it finds it through XDG_CONFIG_HOME).
  std::string gsettings(const std::vector<std::string>& args) {
    auto run = platform::run_program("gsettings", args);
    // A tool that cannot be run fails the test but does not end it, so the empty return keeps the
    // missing result from being dereferenced.
    EXPECT_TRUE(run) << "gsettings could not be run";
    if (!run) return {};
    EXPECT_EQ(run->exit_code, 0) << args.back();
    std::string output = run->output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }
  // The result is GVariant text: strings keep their single quotes, as in 'manual', while numbers
  // come bare.
  std::string get(const std::string& schema, const std::string& key) { return gsettings({"get", schema, key}); }
  // The value is parsed as GVariant text too, so a string needs its own inner quotes.
  void set(const std::string& schema, const std::string& key, const std::string& value) {
    gsettings({"set", schema, key, value});
  }

  // Declared first because the initializer of proxy_ calls keyfile(), which reads home_.
  TempDataHome home_;
  ScopedEnv backend_{"GSETTINGS_BACKEND", "keyfile"};
  platform::GSettingsSystemProxy proxy_{keyfile()};
};

// Builds the semicolon-separated form that the bypass field takes: {"a", "b"} becomes "a;b".
std::string joined(const std::vector<std::string>& list) {
  std::string text;
  for (const auto& entry : list) text += (text.empty() ? "" : ";") + entry;
  return text;
}

TEST_F(GSettingsProxy, NothingStoredReadsAsOff) {
  auto read = proxy_.read();
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->enable);
}

TEST_F(GSettingsProxy, ApplyWritesManualModeAddressesAndIgnoreHosts) {
  ASSERT_TRUE(proxy_.apply({true, "127.0.0.1", 7897, joined(os_proxy::default_bypass_list())}));
  ASSERT_TRUE(std::filesystem::exists(keyfile()));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
    EXPECT_EQ(get(schema, "host"), "'127.0.0.1'") << schema;
    EXPECT_EQ(get(schema, "port"), "7897") << schema;
  }
  // The tool prints an array as one line, so the order and spacing must match exactly. The loop
  // adds sixteen /16 networks, 172.16 to 172.31.
  std::string expected_hosts = "['localhost', '127.0.0.0/8', '192.168.0.0/16', '10.0.0.0/8'";
  for (int octet = 16; octet <= 31; ++octet) expected_hosts += ", '172." + std::to_string(octet) + ".0.0/16'";
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), expected_hosts + "]");

  auto read = proxy_.read();
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->enable);
  EXPECT_EQ(read->host, "127.0.0.1");
  EXPECT_EQ(read->port, 7897);
  EXPECT_TRUE(read->bypass.starts_with("localhost;127.0.0.0/8;192.168.0.0/16;")) << read->bypass;
}

TEST_F(GSettingsProxy, ChangesByAnotherProgramAreReadBack) {
  ASSERT_TRUE(proxy_.apply({true, "127.0.0.1", 7890, "localhost"}));
  set("org.gnome.system.proxy.http", "host", "'localhost'");
  set("org.gnome.system.proxy.http", "port", "3128");
  // The same proxy_ object must see what another process wrote after its own apply.
  auto moved = proxy_.read();
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->enable);
  EXPECT_EQ(moved->host, "localhost");
  EXPECT_EQ(moved->port, 3128);

  set("org.gnome.system.proxy", "mode", "'auto'");
  EXPECT_FALSE(proxy_.read()->enable);  // only 'manual' is a proxy the client set
  set("org.gnome.system.proxy", "mode", "'none'");
  EXPECT_FALSE(proxy_.read()->enable);
}

TEST_F(GSettingsProxy, SwitchingOffReturnsToTheDesktopDefaults) {
  ASSERT_TRUE(proxy_.apply({true, "127.0.0.1", 7890, "localhost;10.*"}));
  // A default setting has enable off.
  ASSERT_TRUE(proxy_.apply(OsProxySetting{}));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "''");
  EXPECT_EQ(get("org.gnome.system.proxy.https", "host"), "''");
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
  auto read = proxy_.read();
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->enable);
  EXPECT_EQ(read->host, "");
}

}  // namespace
}  // namespace pelio::test
