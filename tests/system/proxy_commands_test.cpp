// The system-proxy commands through the dispatcher, against the stand-in core.

#include <nlohmann/json.hpp>

#include "config/settings/settings_manager.h"
#include "config/settings/settings_yaml.h"
#include "core/manager.h"
#include "platform/linux/gsettings_system_proxy.h"
#include "platform/process.h"
#include "system/proxy_control.h"
#include "system/proxy_guard.h"
#include "system/system_proxy.h"
#include "system_kit.h"
#include "utils/runtime.h"
#include "utils/yaml.h"

namespace pelio::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The extra text lands between the mode and rules keys, so it has to be whole lines ending in a
// newline: "allow-lan: false\n" becomes a key of its own, while text without the newline would run
// into "rules:".
std::string core_yaml(std::uint16_t mixed_port, const std::string& extra = "") {
  return "mixed-port: " + std::to_string(mixed_port) + "\nmode: rule\n" + extra + "rules:\n  - MATCH,DIRECT\n";
}

class ProxyCommands : public SystemTest {};

// The desktop setting in GLib's keyfile back end, changed from outside by GLib's own tool.
class ProxyCommandsOnDesktop : public ProxyCommands {
 protected:
  // The base SetUp installs the in-memory proxy, so this replacement has to come after it or it
  // would be overwritten. The path is where GLib's keyfile back end keeps its settings under the
  // configuration home, so the commands and the gsettings tool work on the same file.
  void SetUp() override {
    ProxyCommands::SetUp();
    set_system_proxy_facility(std::make_shared<platform::GSettingsSystemProxy>(
        home_.config_home() / "glib-2.0" / "settings" / "keyfile"));
  }
  // EXPECT does not end the test, so a failed run is reported and an empty string goes back.
  // Trailing newlines are cut, but the quotes GLib prints around strings stay, which is why
  // callers compare with "'manual'" and not "manual".
  std::string gsettings(std::vector<std::string> args) {
    auto run = platform::run_program("gsettings", args);
    EXPECT_TRUE(run && run->exit_code == 0);
    std::string output = run ? run->output : "";
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }
  // As a member it is constructed before SetUp and before the first gsettings child process, which
  // inherits the variable.
  ScopedEnv backend_{"GSETTINGS_BACKEND", "keyfile"};
};

TEST_F(ProxyCommandsOnDesktop, EnableGuardAndDisableOnTheCoresMixedPort) {
  // The port is picked first because it goes into the core's configuration as well as into the
  // expected values below.
  const std::uint16_t port = free_port();
  auto core = start_core(core_yaml(port));
  use_core(core);
  const std::string address = "127.0.0.1:" + std::to_string(port);

  EXPECT_EQ(ok("enable_system_proxy"), Json(nullptr));
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'127.0.0.1'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "port"}), std::to_string(port));
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.https", "port"}), std::to_string(port));
  // Only the start of the list is compared, so entries may follow the private networks.
  EXPECT_TRUE(gsettings({"get", "org.gnome.system.proxy", "ignore-hosts"})
                  .starts_with("['localhost', '127.0.0.0/8', '192.168.0.0/16', '10.0.0.0/8', '172.16.0.0/16'"));
  EXPECT_EQ(log_.with_message("System proxy enabled: " + address).size(), 1u);
  EXPECT_EQ(log_.with_message("[ProxyGuard] Started: " + address + ", interval=10s").size(), 1u);

  // Another program switches the proxy off: back at the guard's next tick.
  gsettings({"set", "org.gnome.system.proxy", "mode", "'none'"});
  // The guard's 10s count on the hand-moved timer, not on real time. Nine seconds leave the
  // outside change in place; the tenth sets off the check that restores it.
  timer_->advance(9s);
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'none'");
  timer_->advance(1s);
  EXPECT_EQ(log_.count(LogLevel::Warn, "[ProxyGuard] System proxy was disabled externally"), 1u);
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "port"}), std::to_string(port));

  // Emptied so that the exact list of Info lines below holds the disable command's lines alone.
  log_.clear();
  EXPECT_EQ(ok("disable_system_proxy"), Json(nullptr));
  // The guard loop winds down on the runtime after the command has answered, so its debug lines
  // are certain to be logged only once the runtime is idle.
  ASSERT_TRUE(Runtime::instance().wait_idle());
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'none'");
  std::vector<std::string> info;
  for (const auto& event : log_.events()) {
    if (event.level == LogLevel::Info) info.push_back(event.message);
  }
  // The order matters here: the guard stops before the proxy is cleared. The other way round, a
  // check falling in between would take the clearing for an outside change and switch the proxy on
  // again.
  EXPECT_EQ(info, (std::vector<std::string>{"Disabling system proxy...", "[ProxyGuard] Stopped", "Clearing system proxy",
                                            "System proxy cleared", "System proxy disabled"}));
  EXPECT_EQ(log_.count(LogLevel::Debug, "[ProxyGuard] Received stop signal"), 1u);

  // The guard stays quiet: whatever is set now stays.
  gsettings({"set", "org.gnome.system.proxy", "mode", "'manual'"});
  gsettings({"set", "org.gnome.system.proxy.http", "host", "'10.9.9.9'"});
  // Sixty seconds would have been six checks for a guard still running.
  timer_->advance(60s);
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'10.9.9.9'");
  EXPECT_FALSE(log_.contains("[ProxyGuard] Restoring"));
}

TEST_F(ProxyCommands, PortFromTheConfigurationFilesWhenTheCoreIsDown) {
  // A usable mixed-port wins over port. A value that is no 16-bit port counts as absent: 70000
  // falls through to port 8081, and -1 with no port key gives the default 7890. Quoted numbers, a
  // leading plus and hexadecimal are accepted (0x1F90 is 8080), but fractions, lists, booleans and
  // digits with a space between them are not. A file under another name, such as nothing.yaml, is
  // not looked at.
  const struct {
    std::string file;  // below the data folder
    std::string yaml;
    std::uint16_t port;
  } cases[] = {
      {"runtime.yaml", "mixed-port: 7899\nport: 8080\n", 7899},
      {"runtime.yaml", "port: 8080\n", 8080},
      {"runtime.yaml", "mixed-port: '7899'\n", 7899},
      {"runtime.yaml", "mixed-port: \"+7891\"\n", 7891},
      {"runtime.yaml", "mixed-port: +7892\n", 7892},
      {"runtime.yaml", "mixed-port: 0x1F90\n", 8080},
      {"runtime.yaml", "mixed-port: 70000\nport: 8081\n", 8081},
      {"runtime.yaml", "mixed-port: -1\n", 7890},
      {"runtime.yaml", "mixed-port: 7890.5\nport: true\n", 7890},
      {"runtime.yaml", "mixed-port: '78 90'\nport: [1]\n", 7890},
      {"runtime.yaml", "mixed-port: !custom 7893\n", 7893},
      {"runtime.yaml", "- not a mapping\n", 7890},
      {"runtime.yaml", "mixed-port: [unclosed\n", 7890},
      {"sub.yaml", "mixed-port: 7894\n", 7894},
      {"mihomo/config.yaml", "mixed-port: 7895\n", 7895},
      {"nothing.yaml", "mixed-port: 1\n", 7890},
  };
  for (const auto& c : cases) {
    // Each row starts from an empty folder; a runtime.yaml left by an earlier row would otherwise
    // answer for the sub.yaml row.
    std::filesystem::remove_all(data_dir());
    write_file(data_dir() / c.file, c.yaml);
    EXPECT_EQ(resolve_proxy_port(), c.port) << c.file << ": " << c.yaml;
  }
  // runtime.yaml comes before sub.yaml, which comes before mihomo/config.yaml.
  write_file(data_dir() / "mihomo" / "config.yaml", "mixed-port: 3\n");
  // The files are added from the lowest rank to the highest, so each new result shows that the
  // newcomer hides those already there: 2 over 3, then 1 over 2.
  write_file(data_dir() / "sub.yaml", "mixed-port: 2\n");
  EXPECT_EQ(resolve_proxy_port(), 2);
  write_file(data_dir() / "runtime.yaml", "mixed-port: 1\n");
  EXPECT_EQ(resolve_proxy_port(), 1);

  // The command uses the same lookup and needs no running core, so port 1 from runtime.yaml ends
  // up in the proxy setting.
  EXPECT_EQ(ok("enable_system_proxy"), Json(nullptr));
  EXPECT_EQ(proxy_->current().port, 1);
}

// The port is the one the own core was started on, whatever a controller says its port is; with
// no core of the client's own, whatever answers on the controller address is not asked at all.
TEST_F(ProxyCommands, TheOwnCoresConfigurationDecidesThePortNotWhatAControllerAnswers) {
  // Each source has its own number, so the result tells which one was used: 7899 from the file,
  // 7000 from the controller's scripted answer, and the free port the core was started on.
  write_file(data_dir() / "runtime.yaml", "mixed-port: 7899\n");
  const std::uint16_t mixed = free_port();
  auto core = start_core(core_yaml(mixed),
                         R"({"responses":[{"method":"GET","path":"/configs","body":"{\"mixed-port\":7000}"}]})");
  // This sets the address only. Unlike use_core, it does not register the process as the client's
  // own core.
  core_manager().set_api(core.base_url(), std::nullopt);
  EXPECT_EQ(resolve_proxy_port(), 7899);  // not the own core: the files decide, nothing is asked
  EXPECT_TRUE(request_bodies(core, "GET", "/configs").empty());
  use_core(core);
  EXPECT_EQ(resolve_proxy_port(), mixed);
  // Still no request after the second lookup: the port comes from what use_core registered, not
  // from the controller.
  EXPECT_TRUE(request_bodies(core, "GET", "/configs").empty());
}

// The guard may start only once the setting has been applied; otherwise it would keep trying to
// enforce a proxy the user was told had failed.
TEST_F(ProxyCommands, EnableFailureStartsNoGuard) {
  proxy_->fail_apply("denied");
  const Json error = app_error("enable_system_proxy");
  EXPECT_EQ(error["code"], "E3003");
  EXPECT_EQ(error["message"], "Failed to set system proxy: denied");
  EXPECT_EQ(proxy_guard_target(), std::nullopt);
  EXPECT_FALSE(log_.contains("[ProxyGuard] Started"));
}

TEST_F(ProxyCommands, DisableFailureLeavesTheGuardStopped) {
  EXPECT_EQ(ok("enable_system_proxy"), Json(nullptr));
  // Without a running guard here, the missing target at the end would prove nothing.
  ASSERT_TRUE(proxy_guard_target());
  // Set only after the enable, which needs a working apply of its own.
  proxy_->fail_apply("denied");
  const Json error = app_error("disable_system_proxy");
  EXPECT_EQ(error["code"], "E3003");
  EXPECT_EQ(error["message"], "Failed to clear system proxy: denied");
  // Because the guard is stopped before the clearing is tried, it stays stopped even when the
  // clearing fails.
  EXPECT_EQ(proxy_guard_target(), std::nullopt);
  EXPECT_FALSE(log_.contains("System proxy disabled"));
}

TEST_F(ProxyCommands, ToggleAllowLanPatchesTheCoreAndSavesTheSetting) {
  // The core starts with the value off, so reading true from it later can only be the effect of
  // the PATCH.
  auto core = start_core(core_yaml(free_port(), "allow-lan: false\n"));
  use_core(core);
  ASSERT_TRUE(get_settings_manager()->load_settings());  // a settings file as the user has it
  // Kept as raw text because the backup file is compared with it byte for byte.
  const std::string before = read_file(data_dir() / "settings.yaml");

  EXPECT_EQ(ok("toggle_allow_lan", {{"enable", true}}), Json(nullptr));
  EXPECT_EQ(request_bodies(core, "PATCH", "/configs"), std::vector<std::string>{R"({"allow-lan":true})"});
  EXPECT_EQ(core_manager().get_api().get_configs()->allow_lan, true);

  const auto saved = read_user_settings_yaml(read_file(data_dir() / "settings.yaml"));
  const auto old = read_user_settings_yaml(before);
  ASSERT_TRUE(saved && old);
  EXPECT_TRUE(saved->proxy.allow_lan);
  // The old settings with one field changed are compared as a whole, which catches a save that
  // drops or resets some other setting.
  UserSettings expected = *old;
  expected.proxy.allow_lan = true;
  EXPECT_EQ(*saved, expected);  // nothing else changed
  EXPECT_EQ(read_file(data_dir() / "settings.yaml.bak"), before);
  EXPECT_TRUE(log_.contains("Toggling allow-lan: true"));
  EXPECT_TRUE(log_.contains("Allow-lan set to: true"));
}

// The core is patched before anything is saved, so when it can't be reached the settings file
// keeps its exact text.
TEST_F(ProxyCommands, ToggleAllowLanWithoutACoreChangesNothing) {
  ASSERT_TRUE(get_settings_manager()->load_settings());
  const std::string before = read_file(data_dir() / "settings.yaml");
  const Json error = app_error("toggle_allow_lan", {{"enable", true}});
  EXPECT_EQ(error["code"], "E3003");
  EXPECT_EQ(read_file(data_dir() / "settings.yaml"), before);
  EXPECT_FALSE(log_.contains("Allow-lan set to"));
  // A missing or mistyped argument never reaches the command.
  for (const Json& args : {Json::object(), Json{{"enable", "yes"}}}) {
    // The dispatcher refuses these with plain text rather than an error record, hence call and not
    // app_error.
    const CommandAnswer answer = call("toggle_allow_lan", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("invalid args `enable` for command `toggle_allow_lan`")) << answer.text;
  }
}

TEST_F(ProxyCommands, ToggleAllowLanSucceedsWhenTheSettingCannotBeSaved) {
  auto core = start_core(core_yaml(free_port()));
  use_core(core);
  // A file where the settings folder should be: nothing can be read or saved there.
  write_file(data_dir(), "not a folder");
  // Once the core has taken the change the command succeeds; a failed save is only logged.
  EXPECT_EQ(ok("toggle_allow_lan", {{"enable", false}}), Json(nullptr));
  EXPECT_TRUE(log_.contains("Failed to persist allow_lan setting: "));
  EXPECT_EQ(core_manager().get_api().get_configs()->allow_lan, false);
}

TEST_F(ProxyCommands, LocalAddressesLeaveOutLoopbackAndLinkLocal) {
  adapters_->set({adapter("lo", {ipv4("127.0.0.1"), ipv6("::1")}),
                  adapter("eth0", {ipv4("169.254.10.2"), ipv4("192.168.1.20"), ipv6("fe80::1")}),
                  adapter("wlan0", {ipv4("10.0.0.7"), ipv4("192.168.1.20")})});
  EXPECT_EQ(ok("get_local_ip"), (Json{"192.168.1.20", "10.0.0.7", "192.168.1.20"}));

  // Nothing usable listed: the default route's address, unless it is loopback.
  adapters_->set({adapter("lo", {ipv4("127.0.0.1")})});
  adapters_->set_default_route(ipv4("172.20.0.3"));
  EXPECT_EQ(ok("get_local_ip"), Json{"172.20.0.3"});
  // A failed listing is handled like one with no usable address: the default route still answers.
  adapters_->fail("no adapters");
  EXPECT_EQ(ok("get_local_ip"), Json{"172.20.0.3"});
  adapters_->set_default_route(ipv4("127.0.1.1"));
  EXPECT_EQ(ok("get_local_ip"), Json::array());
  // A default route over IPv6 is not reported, even with a global address.
  adapters_->set_default_route(ipv6("2001:db8::1"));
  EXPECT_EQ(ok("get_local_ip"), Json::array());
  // With both sources failing, the answer is an empty list and not an error.
  adapters_->set_default_route(std::unexpected(std::string("no route")));
  EXPECT_EQ(ok("get_local_ip"), Json::array());
}

}  // namespace
}  // namespace pelio::test
