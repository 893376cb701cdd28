// Disconnecting everything for a sign-out: the client's own system proxy goes off, a proxy the
// user set for another program stays, a setting that cannot be cleared is reported as left on,
// and the sign-out command names it and removes the account's subscription and runtime files. A
// core the crash recovery leaves stopped takes the system proxy with it by the same rule, and a
// session the panel ends takes the connection with it as a sign-out does, page or no page.

#include "system/disconnect.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/account.h"
#include "api/api_state.h"
#include "api/user_refresh.h"
#include "api/v2board.h"
#include "auth/credentials.h"
#include "commands/auth/connection_end.h"
#include "core/manager.h"
#include "events/status_emitter.h"
#include "events/status_event.h"
#include "kit/fake_clock.h"
#include "panel_double.h"
#include "system/core_given_up.h"
#include "system_kit.h"
#include "utils/runtime.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

class Disconnect : public SystemTest {};

// How the programs that install an action for their state end: the action must do its work while
// both are there, and nothing (touching no freed state) once either went.
enum class Teardown { None, HolderThenState, StateWhileHeld };
struct TeardownCase {
  const char* name;
  Teardown teardown;
};
constexpr TeardownCase teardowns[] = {
    {"the application still runs", Teardown::None},
    {"the holder went, then the state (as both programs end)", Teardown::HolderThenState},
    {"the state went while the holder was still held", Teardown::StateWhileHeld},
};

TEST_F(Disconnect, OnlyTheClientsOwnSystemProxyIsSwitchedOff) {
  struct Case {
    const char* name;
    platform::OsProxySetting before;
    bool cleared;
  };
  // No core and no configuration file: the core's mixed port counts as 7890.
  const Case cases[] = {
      {"pointing at the core", {true, "127.0.0.1", 7890, "localhost"}, true},
      {"the user's own proxy elsewhere", {true, "10.0.0.1", 3128, ""}, false},
      {"the user's own proxy on this machine, another port", {true, "127.0.0.1", 8118, ""}, false},
      {"off", {false, "", 0, ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->set_outside(c.before);
    const int applies = proxy_->apply_count();
    const DisconnectOutcome outcome = disconnect_everything();
    EXPECT_FALSE(outcome.anything_left_on());
    EXPECT_EQ(proxy_->apply_count(), applies + (c.cleared ? 1 : 0));
    EXPECT_EQ(proxy_->current().enable, c.before.enable && !c.cleared);
  }
}

// A sign-out, and the end of a session the panel refused (which keeps the saved session, so a
// reload meets the refusal again and says why), leave the machine alike.
TEST_F(Disconnect, ASignOutNamesWhatWasLeftOnAndRemovesTheAccountsFiles) {
  struct Case {
    const char* command;
    bool keeps_credentials;
  };
  for (const Case& c : {Case{"logout", false}, Case{"end_session_connection", true}}) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(save_credentials({"token", "auth-data", 1}));
    dispatcher_.state().set_connected(true);
    write_file(data_dir() / "sub.yaml", "proxies: []\n");
    write_file(data_dir() / "runtime.yaml", "mixed-port: 7890\n");
    proxy_->set_outside({true, "127.0.0.1", 7890, ""});
    proxy_->fail_apply("dconf is gone");
    const auto answer = ok(c.command);
    EXPECT_EQ(answer.dump(), R"({"leftOn":["system_proxy"]})");
    EXPECT_FALSE(fs::exists(data_dir() / "sub.yaml"));
    EXPECT_FALSE(fs::exists(data_dir() / "runtime.yaml"));
    EXPECT_FALSE(dispatcher_.state().connected());
    EXPECT_EQ(load_credentials().has_value(), c.keeps_credentials);

    // Nothing left on: an empty list.
    proxy_->fail_apply("");
    EXPECT_EQ(ok(c.command).dump(), R"({"leftOn":[]})");
    EXPECT_FALSE(proxy_->current().enable);
  }
}

// The crash recovery gives up on a core it cannot start again (here no core executable is found
// anywhere): a stand-in core the client counts as its own runs with the status stream watching,
// and is killed.
class CoreGivenUp : public Disconnect {
 protected:
  void SetUp() override {
    Disconnect::SetUp();
    previous_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(cwd_.path());  // no core of a development checkout is found
    set_program_folder_override(no_program_.path());
    mixed_port_ = free_port();
    config_ = "mixed-port: " + std::to_string(mixed_port_) + "\nmode: rule\nrules:\n  - MATCH,DIRECT\n";
    write_file(data_dir() / "runtime.yaml", config_);
  }
  void TearDown() override {
    stop_status_stream_with_core();
    set_core_given_up_handler({});
    set_program_folder_override(std::nullopt);
    std::filesystem::current_path(previous_cwd_);
    Disconnect::TearDown();
  }

  // Runs a core, reported running as a start on request reports it, under the status stream,
  // kills it and waits until the recovery has given up on it.
  void give_up_on_a_core() {
    events_.clear();
    auto core = start_core(config_);
    use_core(core);
    ok("configure_status_events", {{"intervalMs", 20}, {"apiBaseUrl", core.base_url()}, {"apiSecret", nullptr}});
    emit_core_status(*events_.handle(), true);
    ok("start_status_events");
    core.process().kill();
    ASSERT_TRUE(events_.wait_for("core-stopped", std::chrono::seconds(30)));
    ASSERT_TRUE(wait_until([this] { return !ok("get_status_events_status").get<bool>(); }));
  }

  TempDir no_program_;
  TempDir cwd_;
  ScopedEnv source_dir_{"PELIO_SOURCE_DIR", std::nullopt};
  std::filesystem::path previous_cwd_;
  std::uint16_t mixed_port_ = 0;
  std::string config_;
};

// The system proxy goes off only when it is the client's own, as at a sign-out.
TEST_F(CoreGivenUp, ACoreLeftStoppedTakesOnlyTheClientsOwnSystemProxyWithIt) {
  const CoreGivenUpFollowing following = follow_core_given_up(state_);
  struct Case {
    const char* name;
    platform::OsProxySetting before;
    bool cleared;
  };
  const Case cases[] = {
      {"pointing at the core", {true, "127.0.0.1", mixed_port_, "localhost"}, true},
      {"the user's own proxy elsewhere", {true, "10.0.0.1", 3128, ""}, false},
      {"the user's own proxy on this machine, another port", {true, "127.0.0.1", 8118, ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatcher_.state().set_connected(true);
    proxy_->set_outside(c.before);
    give_up_on_a_core();
    EXPECT_EQ(proxy_->current().enable, !c.cleared);
    if (!c.cleared) {
      EXPECT_EQ(proxy_->current().host, c.before.host);
      EXPECT_EQ(proxy_->current().port, c.before.port);
    }
    EXPECT_FALSE(dispatcher_.state().connected());
  }
}

// The programs install the action at start and take it away before their state goes; the status
// stream's recovery may give up after that (a core lost while the client ends). Whatever the order
// in which the holder and the state went, the action then switches nothing and touches no freed
// state; while both are there it does its work.
TEST_F(CoreGivenUp, ACoreGivenUpOnAfterTheApplicationWentChangesNothing) {
  for (const TeardownCase& c : teardowns) {
    SCOPED_TRACE(c.name);
    proxy_->set_outside({true, "127.0.0.1", mixed_port_, "localhost"});
    auto state = std::make_shared<AppState>();
    state->set_connected(true);
    const std::weak_ptr<AppState> watched = state;
    std::optional<CoreGivenUpFollowing> following = follow_core_given_up(state);
    if (c.teardown == Teardown::HolderThenState) following.reset();
    if (c.teardown != Teardown::None) state.reset();
    ASSERT_EQ(watched.expired(), c.teardown != Teardown::None);  // the action kept no state alive

    give_up_on_a_core();

    const bool acted = c.teardown == Teardown::None;
    EXPECT_EQ(proxy_->current().enable, !acted);
    if (acted) {
      EXPECT_FALSE(state->connected());
    }
  }
}

// Connected, and nobody has a page open (`pelio --serve` whose tab was closed): the panel forgets
// the session, and the back end's own periodic refresh meets the end. The machine is left as a
// sign-out leaves it before anyone asks (the client's system proxy off, the connection flag down,
// the account's files gone), the saved session stays for the form to say why, and the calls
// that meet the ended session afterwards switch nothing a second time.
TEST_F(Disconnect, ASessionThePanelEndsWithNoPageOpenTakesTheConnectionWithIt) {
  auto started = panel_double::PanelDouble::start({});
  ASSERT_TRUE(started) << started.error();
  auto& panel = **started;
  set_api_state(panel.api_bases()[0], "api/v1");
  set_panel_timeouts({std::chrono::seconds(3), std::chrono::seconds(3), std::chrono::seconds(3)});
  FakeClock clock;
  set_user_refresh_timing({std::chrono::seconds(60), timer_, &clock});
  const SessionEndFollowing following = follow_session_end(state_);
  struct Restore {
    ~Restore() {
      stop_user_refresh_task();
      (void)Runtime::instance().wait_idle(std::chrono::seconds(30));
      set_user_refresh_timing({});
      set_panel_timeouts({});
      (void)logout();
    }
  } restore;

  const auto demo = panel.demo_account();
  ASSERT_TRUE(login(demo.email, demo.password));
  write_file(data_dir() / "sub.yaml", "proxies: []\n");
  write_file(data_dir() / "runtime.yaml", "mixed-port: 7890\n");
  dispatcher_.state().set_connected(true);
  proxy_->set_outside({true, "127.0.0.1", 7890, "localhost"});
  start_user_refresh();
  events_.clear();

  panel.end_sessions(demo.email);
  clock.advance(std::chrono::seconds(60));
  timer_->advance(std::chrono::seconds(60));
  ASSERT_TRUE(events_.wait_for("session_expired", std::chrono::seconds(30)));
  ASSERT_TRUE(wait_until([this] { return !proxy_->current().enable; }));
  EXPECT_FALSE(dispatcher_.state().connected());
  EXPECT_FALSE(fs::exists(data_dir() / "sub.yaml"));
  EXPECT_FALSE(fs::exists(data_dir() / "runtime.yaml"));
  EXPECT_TRUE(load_credentials().has_value());
  EXPECT_FALSE(user_refresh_running());

  // A page opened later meets the same end: nothing is switched again, and its own ask for the
  // disconnect finds everything off.
  const int applies = proxy_->apply_count();
  EXPECT_EQ(app_error("get_user_info")["code"], "E4005");
  EXPECT_EQ(ok("end_session_connection").dump(), R"({"leftOn":[]})");
  EXPECT_EQ(proxy_->apply_count(), applies);
  EXPECT_EQ(events_.count("session_expired"), 1u);
}

// The programs install the session-end action at start and take it away before their state
// goes; a panel call still under way on the runtime (a refresh during shutdown) may meet the
// ended session after that. Whatever the order in which the holder and the state went, the end
// then switches nothing and touches no freed state; while both are there it does its work.
TEST_F(Disconnect, ASessionEndAfterTheApplicationWentDoesNothing) {
  int session = 0;
  for (const TeardownCase& c : teardowns) {
    SCOPED_TRACE(c.name);
    const std::string auth_data = "Bearer teardown-" + std::to_string(++session);
    ASSERT_TRUE(save_credentials({"token", auth_data, 0}));
    write_file(data_dir() / "sub.yaml", "proxies: []\n");
    write_file(data_dir() / "runtime.yaml", "mixed-port: 7890\n");
    proxy_->set_outside({true, "127.0.0.1", 7890, "localhost"});
    auto state = std::make_shared<AppState>();
    state->set_connected(true);
    const std::weak_ptr<AppState> watched = state;
    std::optional<SessionEndFollowing> following = follow_session_end(state);
    if (c.teardown == Teardown::HolderThenState) following.reset();
    if (c.teardown != Teardown::None) state.reset();
    ASSERT_EQ(watched.expired(), c.teardown != Teardown::None);  // the action kept no state alive

    ASSERT_TRUE(end_expired_session(auth_data));

    const bool acted = c.teardown == Teardown::None;
    EXPECT_EQ(proxy_->current().enable, !acted);
    EXPECT_EQ(fs::exists(data_dir() / "sub.yaml"), !acted);
    EXPECT_EQ(fs::exists(data_dir() / "runtime.yaml"), !acted);
    if (acted) {
      EXPECT_FALSE(state->connected());
    }
  }
  (void)delete_credentials();
}

}  // namespace
}  // namespace pelio::test
