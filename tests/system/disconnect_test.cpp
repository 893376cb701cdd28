// Disconnecting everything for a sign-out: the client's own system proxy goes off, a proxy the
// user set for another program stays, a setting that cannot be cleared is reported as left on,
// and the sign-out command names it and removes the account's subscription and runtime files.

#include "system/disconnect.h"

#include <filesystem>

#include "system_kit.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

class Disconnect : public SystemTest {};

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

TEST_F(Disconnect, ASignOutNamesWhatWasLeftOnAndRemovesTheAccountsFiles) {
  write_file(data_dir() / "sub.yaml", "proxies: []\n");
  write_file(data_dir() / "runtime.yaml", "mixed-port: 7890\n");
  proxy_->set_outside({true, "127.0.0.1", 7890, ""});
  proxy_->fail_apply("dconf is gone");
  const auto answer = ok("logout");
  EXPECT_EQ(answer.dump(), R"({"leftOn":["system_proxy"]})");
  EXPECT_FALSE(fs::exists(data_dir() / "sub.yaml"));
  EXPECT_FALSE(fs::exists(data_dir() / "runtime.yaml"));
  EXPECT_FALSE(dispatcher_.state().connected());

  // Nothing left on: an empty list.
  proxy_->fail_apply("");
  EXPECT_EQ(ok("logout").dump(), R"({"leftOn":[]})");
  EXPECT_FALSE(proxy_->current().enable);
}

}  // namespace
}  // namespace pelio::test
