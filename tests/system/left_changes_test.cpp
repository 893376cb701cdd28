// What a run of the client left switched on when it ended without its clean-up, and the next
// start that takes it back. The desktop setting lives in GLib's keyfile store in the test's folder;
// GLib's own `gsettings` tool on the same file is the user (or another program) changing it. A
// run that ended is its record on disk: each start reads it with a store of its own.

#include "platform/left_system_proxy.h"

#include "platform/linux/gsettings_system_proxy.h"
#include "platform/process.h"
#include "platform/run_lock.h"
#include "state/encrypted_app_data.h"
#include "state/file.h"
#include "system/left_changes.h"
#include "system/proxy_guard.h"
#include "system/system_proxy.h"
#include "system_kit.h"

namespace pelio::test {
namespace {

using Json = nlohmann::ordered_json;
using platform::OsProxySetting;

TEST(LeftProxyRecord, TheTextGivesBackTheSettingAndNothingElseIsOne) {
  const OsProxySetting on{true, "127.0.0.1", 7890, "localhost;127.0.0.0/8;10.0.0.0/8"};
  EXPECT_EQ(platform::proxy_record_text(on), "127.0.0.1:7890|localhost;127.0.0.0/8;10.0.0.0/8");
  EXPECT_EQ(platform::parse_proxy_record(platform::proxy_record_text(on)), on);
  EXPECT_EQ(platform::parse_proxy_record("127.0.0.1:0|"), (OsProxySetting{true, "127.0.0.1", 0, ""}));
  EXPECT_EQ(platform::parse_proxy_record("[::1]:7890|a|b"), (OsProxySetting{true, "[::1]", 7890, "a|b"}));
  for (const char* text : {"", "127.0.0.1:7890", "127.0.0.1|x", ":7890|x", "127.0.0.1:|x", "127.0.0.1:65536|x",
                           "127.0.0.1:78a0|x", "127.0.0.1:-1|x", "127.0.0.1: 7890|x"}) {
    EXPECT_FALSE(platform::parse_proxy_record(text).has_value()) << text;
  }
}

class LeftChanges : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    set_system_proxy_facility(desktop_);
  }

  std::string gsettings(std::vector<std::string> args) {
    auto run = platform::run_program("gsettings", args);
    EXPECT_TRUE(run && run->exit_code == 0) << args.back();
    std::string output = run ? run->output : "";
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }
  std::string get(const std::string& schema, const std::string& key) { return gsettings({"get", schema, key}); }
  void set(const std::string& schema, const std::string& key, const std::string& value) {
    gsettings({"set", schema, key, value});
  }
  std::string mode() { return get("org.gnome.system.proxy", "mode"); }

  // A run that pointed the system proxy at its core and ended there: killed, nothing of its
  // clean-up ran (its guard ends with it).
  void run_ends_connected() {
    ASSERT_EQ(ok("enable_system_proxy"), Json(nullptr));
    ASSERT_EQ(mode(), "'manual'");
    stop_proxy_guard();
  }
  // The next start, reading what the runs before it left.
  void next_start() {
    AppDataStore store;
    undo_left_changes({&store, nullptr, {}});
  }
  std::size_t open_records() {
    AppDataStore store;
    return unrestored_modifications(system_proxy_change, store).size();
  }

  ScopedEnv backend_{"GSETTINGS_BACKEND", "keyfile"};
  std::shared_ptr<platform::GSettingsSystemProxy> desktop_ =
      std::make_shared<platform::GSettingsSystemProxy>(home_.config_home() / "glib-2.0" / "settings" / "keyfile");
};

TEST_F(LeftChanges, TheProxyAnEndedRunLeftOnIsSwitchedOffAndOneSetSinceIsLeftAlone) {
  const struct {
    const char* name;
    std::vector<std::array<std::string, 3>> since;  // gsettings set: schema, key, value
    std::string mode_after;
    std::string host_after;
  } cases[] = {
      {"as the run left it", {}, "'none'", "''"},
      {"another address", {{"org.gnome.system.proxy.http", "host", "'10.1.2.3'"}}, "'manual'", "'10.1.2.3'"},
      {"another port", {{"org.gnome.system.proxy.http", "port", "3128"}}, "'manual'", "'127.0.0.1'"},
      {"another bypass list", {{"org.gnome.system.proxy", "ignore-hosts", "['localhost', 'intranet.example']"}},
       "'manual'", "'127.0.0.1'"},
      {"switched off meanwhile", {{"org.gnome.system.proxy", "mode", "'none'"}}, "'none'", "'127.0.0.1'"},
      {"automatic since", {{"org.gnome.system.proxy", "mode", "'auto'"}}, "'auto'", "'127.0.0.1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_ends_connected();
    for (const auto& [schema, key, value] : c.since) set(schema, key, value);
    log_.clear();

    next_start();
    EXPECT_EQ(mode(), c.mode_after);
    EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), c.host_after);
    EXPECT_EQ(open_records(), 0u) << "what was looked at is not looked at again";
    const bool switched = std::string(c.name) == "as the run left it";
    EXPECT_EQ(log_.contains("The system proxy an earlier run left on (127.0.0.1:7890) is switched off"), switched);

    // Whatever the start found, the next one leaves the setting alone.
    set("org.gnome.system.proxy", "mode", "'manual'");
    set("org.gnome.system.proxy.http", "host", "'127.0.0.1'");
    set("org.gnome.system.proxy.http", "port", "7890");
    gsettings({"reset", "org.gnome.system.proxy", "ignore-hosts"});
    next_start();
    EXPECT_EQ(mode(), "'manual'");
    ASSERT_EQ(ok("disable_system_proxy"), Json(nullptr));
  }
}

// A proxy the client switched off itself (Disconnect, a clean end) is no longer its to take back,
// even when the same address comes back later by another hand; one the client never set, even at
// its own address, is not either.
TEST_F(LeftChanges, OnlyWhatARunSwitchedOnAndNeverOffIsTakenBack) {
  ASSERT_EQ(ok("enable_system_proxy"), Json(nullptr));
  const std::string bypass = get("org.gnome.system.proxy", "ignore-hosts");
  ASSERT_EQ(ok("disable_system_proxy"), Json(nullptr));
  EXPECT_EQ(open_records(), 0u);
  for (int round = 0; round < 2; ++round) {
    set("org.gnome.system.proxy.http", "host", "'127.0.0.1'");
    set("org.gnome.system.proxy.http", "port", "7890");
    set("org.gnome.system.proxy", "ignore-hosts", bypass);
    set("org.gnome.system.proxy", "mode", "'manual'");
    next_start();
    EXPECT_EQ(mode(), "'manual'");
    // A data folder that has no record of any run at all.
    std::filesystem::remove_all(data_dir());
  }
}

TEST_F(LeftChanges, WhileAnotherRunOfTheDataFolderLivesItsProxyStays) {
  run_ends_connected();
  std::filesystem::create_directories(data_dir());
  auto other = platform::RunLock::take(data_dir() / ".run.lock");
  ASSERT_TRUE(other && *other) << (other ? "not taken" : other.error());
  next_start();
  EXPECT_EQ(mode(), "'manual'");
  EXPECT_EQ(open_records(), 1u);
  EXPECT_TRUE(log_.contains("Another run of the client uses this data folder: what it switched on stays as it is"));

  other->reset();  // that run ended
  next_start();
  EXPECT_EQ(mode(), "'none'");
}

// A setting that cannot be read, or not switched off, stays recorded: the next start tries again.
TEST_F(LeftChanges, WhatCannotBeTakenBackNowIsTriedAgainAtTheNextStart) {
  run_ends_connected();
  auto memory = std::make_shared<platform::MemorySystemProxy>();
  memory->set_outside(*desktop_->read());
  const auto start_with = [&](std::string read_error, std::string apply_error) {
    memory->fail_read(std::move(read_error));
    memory->fail_apply(std::move(apply_error));
    AppDataStore store;
    undo_left_changes({&store, memory, {}});
  };
  start_with("the settings store is gone", "");
  EXPECT_TRUE(memory->current().enable);
  EXPECT_EQ(open_records(), 1u);
  start_with("", "dconf is gone");
  EXPECT_TRUE(memory->current().enable);
  EXPECT_EQ(open_records(), 1u);
  EXPECT_TRUE(log_.contains("Cannot switch off the system proxy an earlier run left on: dconf is gone"));
  start_with("", "");
  EXPECT_FALSE(memory->current().enable);
  EXPECT_EQ(open_records(), 0u);
}

}  // namespace
}  // namespace pelio::test
