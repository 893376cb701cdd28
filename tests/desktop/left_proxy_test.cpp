// The desktop client in a desktop session of its own: the session bus of dbus-run-session and the
// GNOME settings store on it (dconf, whose service the test starts on that bus with its database in
// the test's folder), signed in on the account panel's stand-in and connected through the
// stand-in core. Ended as a crash or the out-of-memory killer ends it, the client leaves the
// desktop's proxy pointing at a core that no longer runs; its next start switches that off before
// its first screen says anything, and leaves alone a proxy the user set since. The ends a session
// gives a program (SIGTERM, SIGHUP) run the clean-up, which switches the proxy off itself.

#include <signal.h>
#include <sys/stat.h>

#include <array>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/instance_test.h"
#include "desktop/pelio_process.h"
#include "kit/answer_server.h"
#include "kit/child_process.h"
#include "kit/temp_data_home.h"
#include "panel_double.h"
#include "platform/process.h"
#include "shell/desktop/desktop_app.h"

namespace pelio::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* dconf_name = "ca.desrt.dconf";

bool bus_name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

// The session's settings store: dconf's service on this test's session bus, its database under
// the instance's configuration folder. It refuses a bus on which a store already runs: that is a
// real desktop session, whose settings are not the test's to change.
class SessionSettings {
 public:
  explicit SessionSettings(const PelioHome& home)
      : config_("XDG_CONFIG_HOME", home.config_home().string()),
        runtime_("XDG_RUNTIME_DIR", (home.root / "run").string()),
        backend_("GSETTINGS_BACKEND", "dconf") {
    std::filesystem::create_directories(home.config_home());
    std::filesystem::create_directories(home.root / "run");
    ::chmod((home.root / "run").c_str(), 0700);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) {
      why_ = "no session bus: run the test under dbus-run-session";
      return;
    }
    if (bus_name_has_owner(bus_, dconf_name)) {
      why_ = "the session bus already has a settings store: not a session of the test's own";
      return;
    }
    auto service = ChildProcess::spawn({PELIO_DCONF_SERVICE, {}, {}, {}});
    if (!service) {
      why_ = "cannot start dconf's service: " + service.error();
      return;
    }
    service_.emplace(std::move(*service));
    if (!wait_until([&] { return bus_name_has_owner(bus_, dconf_name); }, 20s)) why_ = "dconf's service took no name";
  }
  ~SessionSettings() {
    if (service_) service_->kill();
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // Empty when the store runs; otherwise why not.
  const std::string& why() const { return why_; }

  std::string get(const std::string& schema, const std::string& key) { return gsettings({"get", schema, key}); }
  void set(const std::string& schema, const std::string& key, const std::string& value) {
    gsettings({"set", schema, key, value});
  }
  std::string mode() { return get("org.gnome.system.proxy", "mode"); }
  std::string address() {
    return get("org.gnome.system.proxy.http", "host") + ":" + get("org.gnome.system.proxy.http", "port");
  }

 private:
  std::string gsettings(const std::vector<std::string>& args) {
    auto run = platform::run_program("gsettings", args);
    EXPECT_TRUE(run && run->exit_code == 0) << args.back();
    std::string output = run ? run->output : "";
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }

  ScopedEnv config_;
  ScopedEnv runtime_;
  ScopedEnv backend_;
  GDBusConnection* bus_ = nullptr;
  std::optional<ChildProcess> service_;
  std::string why_;
};

json invoke(TestControl& control, const std::string& cmd) {
  const auto text = control.call_async("try { return { ok: await window.__PELIO_IPC__.invoke('" + cmd +
                                       "') }; } catch (e) { return { error: String(e) }; }");
  EXPECT_TRUE(text) << control.last_error();
  return text ? json::parse(*text) : json(nullptr);
}

class LeftProxy : public InstanceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(settings_.why().empty()) << settings_.why();
    // The address lookups answer from loopback, as the public services would.
    lookups_.set("/direct", {200, R"({"ip":"36.110.10.20","country":"China","country_code":"CN"})", "application/json"});
    lookups_.set("/proxy", {200, R"({"ip":"133.242.10.20","country":"Japan","country_code":"JP"})", "application/json"});
  }

  std::unique_ptr<PelioProcess> start_client(const std::string& name) {
    return std::make_unique<PelioProcess>(home_, dir_.path() / (name + ".log"), std::vector<std::string>{},
                                          EnvOverrides{{"GSETTINGS_BACKEND", "dconf"}});
  }

  SessionSettings settings_{home_};
  AnswerServer lookups_;
  ScopedEnv direct_{"PELIO_IP_DIRECT_SERVICES", lookups_.url("/direct")};
  ScopedEnv proxied_{"PELIO_IP_PROXY_SERVICES", lookups_.url("/proxy")};
};

TEST_F(LeftProxy, AKilledClientsProxyIsOffAtItsNextStartBeforeTheFirstScreenAndTheUsersOwnStays) {
  auto panel = panel_double::PanelDouble::start();
  ASSERT_TRUE(panel) << panel.error();
  const ScopedEnv links("PELIO_OSS_LINKS", (*panel)->oss_links_env());
  const struct {
    const char* name;
    bool user_sets_own;  // after the kill, before the next start
  } cases[] = {{"left as the client set it", false}, {"set by the user since", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestControl control(home_);
    auto first = start_client(std::string("first-") + (c.user_sets_own ? "user" : "left"));
    ASSERT_TRUE(answers(control, *first));
    ASSERT_TRUE(page_reaches(control, by_id("email-input") + " || " + by_id("connection-card")));
    if (card_state(control) == "\"none\"") {
      ASSERT_TRUE(sign_in(control, (*panel)->demo_account().email, (*panel)->demo_account().password)) << first->output();
    }
    ASSERT_TRUE(page_reaches(control, by_id("connect-button") + " || " + by_id("disconnect-button")));
    if (card_state(control) != "\"connected\"") {
      ASSERT_TRUE(click(control, "connect-button"));
    }
    ASSERT_TRUE(page_reaches(control, by_id("connection-card") + ".dataset.state === 'connected'"))
        << card_state(control) << "\n" << first->output();
    ASSERT_EQ(settings_.mode(), "'manual'");
    const std::string own = settings_.address();
    EXPECT_TRUE(own.starts_with("'127.0.0.1':")) << own;

    first->send_signal(SIGKILL);
    ASSERT_TRUE(first->wait_exit(30s).has_value());
    ASSERT_EQ(settings_.mode(), "'manual'") << "the setting outlives the killed client";
    ASSERT_EQ(settings_.address(), own);
    if (c.user_sets_own) {
      settings_.set("org.gnome.system.proxy.http", "host", "'10.1.2.3'");
      settings_.set("org.gnome.system.proxy.http", "port", "3128");
    }

    // Generous bound on "within seconds of the start": the page answers once the setup sequence,
    // which takes the proxy back, has run; nothing is polled until then.
    const auto started = std::chrono::steady_clock::now();
    auto next = start_client(std::string("next-") + (c.user_sets_own ? "user" : "left"));
    ASSERT_TRUE(answers(control, *next));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    if (c.user_sets_own) {
      EXPECT_EQ(settings_.mode(), "'manual'");
      EXPECT_EQ(settings_.address(), "'10.1.2.3':3128");
    } else {
      EXPECT_EQ(settings_.mode(), "'none'") << next->output();
    }
    // What the first screen then says agrees: not connected, and the system proxy is off (or the
    // user's).
    ASSERT_TRUE(page_reaches(control, by_id("connect-button") + " || " + by_id("disconnect-button")));
    EXPECT_EQ(card_state(control), "\"disconnected\"");
    EXPECT_EQ(invoke(control, "get_proxy_status")["ok"]["systemProxyEnabled"], c.user_sets_own);

    ASSERT_TRUE(control.tray_menu("quit")) << control.last_error();
    EXPECT_EQ(next->wait_exit(60s), 0) << next->output();
    settings_.set("org.gnome.system.proxy", "mode", "'none'");
  }
}

TEST_F(LeftProxy, TheEndsOfADesktopSessionRunTheCleanUp) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    TestControl control(home_);
    auto client = start_client(std::string("signal-") + std::to_string(signal));
    ASSERT_TRUE(answers(control, *client));
    ASSERT_EQ(invoke(control, "enable_system_proxy"), (json{{"ok", nullptr}}));
    ASSERT_EQ(settings_.mode(), "'manual'");
    client->send_signal(signal);
    EXPECT_EQ(client->wait_exit(60s), 0) << client->output();
    EXPECT_EQ(settings_.mode(), "'none'") << client->output();
  }
}

// A session bus that goes away (the session ends under the program) ends it with its clean-up too,
// where the session still lets it: here the settings store needs no bus (the key-file store), so
// the clean-up can still switch the proxy off. The program runs on a bus of its own, which the
// test ends; the test's own bus stays.
TEST(SessionBusEnd, TheProgramWhoseSessionBusGoesAwayRunsItsCleanUp) {
  TempDir dir;
  const PelioHome home{dir.path()};
  const ScopedEnv config("XDG_CONFIG_HOME", home.config_home().string());
  const ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  const auto gsettings = [](const std::vector<std::string>& args) {
    auto run = platform::run_program("gsettings", args);
    std::string output = run && run->exit_code == 0 ? run->output : "(gsettings failed)";
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  };
  gsettings({"set", "org.gnome.system.proxy", "mode", "'manual'"});
  ASSERT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'");

  const auto address_file = dir.path() / "bus-address";
  auto daemon = ChildProcess::spawn({PELIO_DBUS_DAEMON, {"--session", "--nofork", "--print-address=1"}, address_file, {}});
  ASSERT_TRUE(daemon) << daemon.error();
  std::string address;
  ASSERT_TRUE(wait_until([&] {
    address = read_text_file(address_file);
    return address.ends_with("\n");
  }));
  address.pop_back();
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  g_dbus_connection_set_exit_on_close(bus, FALSE);  // the test outlives the bus it ends

  PelioProcess pelio(home, dir.path() / "pelio.log", {}, {{"GSETTINGS_BACKEND", "keyfile"},
                                                          {"DBUS_SESSION_BUS_ADDRESS", address}});
  const std::string name = desktop::application_id_for(home.data_dir());
  ASSERT_TRUE(eventually([&] { return bus_name_has_owner(bus, name.c_str()); }, 60s)) << pelio.output();
  daemon->kill();
  EXPECT_EQ(pelio.wait_exit(60s), 0) << pelio.output();
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'none'") << pelio.output();
  g_object_unref(bus);
}

}  // namespace
}  // namespace pelio::test
