// The ProxyGuard on a setting held in memory and a timer moved by hand.

#include "system/proxy_guard.h"

#include <condition_variable>
#include <future>
#include <thread>

#include "system/proxy_control.h"
#include "system/system_proxy.h"
#include "system_kit.h"
#include "utils/runtime.h"

namespace pelio::test {
namespace {

using namespace std::chrono_literals;
using platform::OsProxySetting;

class ProxyGuard : public SystemTest {
 protected:
  // What the guard restores: 127.0.0.1:7897 with the default bypass list.
  OsProxySetting guarded() const {
    std::string bypass;
    // The separator goes before every entry but the first, so "a" and "b" give "a;b" with none at
    // the end. The text must match the stored form exactly, since tests compare whole settings.
    for (const auto& entry : os_proxy::default_bypass_list()) bypass += (bypass.empty() ? "" : ";") + entry;
    return {true, "127.0.0.1", 7897, bypass};
  }
  // Starts the guard without applying anything: the setting in memory stays as it was until a
  // check restores it.
  void start() { start_proxy_guard("127.0.0.1", 7897, proxy_guard_period); }
  // Counts by substring, so a case may give just the part of the warning it cares about. Each
  // comparison adds 0 or 1.
  std::size_t warnings(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& event : log_.events()) n += event.level == LogLevel::Warn && event.message.find(part) != std::string::npos;
    return n;
  }
};

TEST_F(ProxyGuard, FirstCheckComesOnePeriodAfterTheStart) {
  start();
  EXPECT_EQ(log_.with_message("[ProxyGuard] Started: 127.0.0.1:7897, interval=10s").size(), 1u);
  EXPECT_EQ(proxy_->read_count(), 0);  // starting reads nothing
  // 9999ms and then 1ms pin the first check to exactly 10s, neither at the start nor early.
  timer_->advance(9999ms);
  EXPECT_EQ(proxy_->read_count(), 0);
  timer_->advance(1ms);
  EXPECT_EQ(proxy_->read_count(), 1);
  timer_->advance(10s);
  EXPECT_EQ(proxy_->read_count(), 2);
  EXPECT_EQ(proxy_guard_target(), (GuardTarget{"127.0.0.1", 7897}));
}

TEST_F(ProxyGuard, OutsideChangesAreRestoredAtTheNextCheck) {
  const struct {
    OsProxySetting outside;
    std::string warning;
  } cases[] = {
      {{false, "", 0, ""}, "[ProxyGuard] System proxy was disabled externally"},
      {{true, "10.0.0.5", 3128, "x"}, "[ProxyGuard] System proxy changed: 127.0.0.1:7897 -> 10.0.0.5:3128"},
      {{true, "", 7897, ""}, "[ProxyGuard] System proxy has no address"},
      // The same port under another name is another address.
      {{true, "localhost", 7897, ""}, "[ProxyGuard] System proxy changed: 127.0.0.1:7897 -> localhost:7897"},
  };
  start();
  for (const auto& c : cases) {
    // The same guard runs through all the cases, so the log is emptied to let each one count its
    // own lines. Each case begins from the setting the previous one had restored.
    log_.clear();
    proxy_->set_outside(c.outside);
    timer_->advance(10s);
    EXPECT_EQ(warnings(c.warning), 1u) << c.warning;
    EXPECT_EQ(log_.with_message("[ProxyGuard] Restoring system proxy to 127.0.0.1:7897").size(), 1u) << c.warning;
    // A restore writes the whole setting, so the bypass list "x" from the second case is replaced
    // as well.
    EXPECT_EQ(proxy_->current(), guarded()) << c.warning;
  }
}

TEST_F(ProxyGuard, SameServerWithAnotherBypassListIsLeftAlone) {
  start();
  proxy_->set_outside({true, "127.0.0.1", 7897, "only-this"});
  // Counted after the outside change, so only what the guard applies can raise it.
  const int applies = proxy_->apply_count();
  timer_->advance(30s);
  // Three reads in 30s show that the guard did look and chose to leave the setting alone. Only the
  // switch, host and port are compared, not the bypass list.
  EXPECT_EQ(proxy_->read_count(), 3);
  EXPECT_EQ(proxy_->apply_count(), applies);
  EXPECT_EQ(proxy_->current().bypass, "only-this");
  EXPECT_FALSE(log_.contains("Restoring"));
}

TEST_F(ProxyGuard, FailuresAreLoggedAndTheGuardGoesOn) {
  start();
  proxy_->fail_read("registry gone");
  timer_->advance(10s);
  EXPECT_EQ(warnings("[ProxyGuard] Failed to read system proxy: Failed to get system proxy: registry gone"), 1u);
  // An empty text ends the failure. The three ticks thus meet a failing read, a failing apply and
  // then a working one, and the guard tries again only at its next period.
  proxy_->fail_read("");
  proxy_->set_outside({});
  proxy_->fail_apply("denied");
  timer_->advance(10s);
  EXPECT_EQ(log_.count(LogLevel::Error, "[ProxyGuard] Failed to restore proxy: Failed to set system proxy: denied"), 1u);
  proxy_->fail_apply("");
  timer_->advance(10s);
  EXPECT_EQ(proxy_->current(), guarded());
}

TEST_F(ProxyGuard, StopEndsTheLoopAndNothingIsRestoredAfterwards) {
  start();
  stop_proxy_guard();
  // Stopping only signals the loop, which ends on the runtime, so its last lines are awaited
  // before they are counted.
  ASSERT_TRUE(Runtime::instance().wait_idle());
  EXPECT_EQ(log_.count(LogLevel::Debug, "[ProxyGuard] Received stop signal"), 1u);
  EXPECT_EQ(log_.count(LogLevel::Debug, "[ProxyGuard] Guard loop exited"), 1u);
  EXPECT_EQ(proxy_guard_target(), std::nullopt);
  proxy_->set_outside({});
  timer_->advance(60s);
  EXPECT_EQ(proxy_->read_count(), 0);
  EXPECT_EQ(proxy_->current(), OsProxySetting{});
}

TEST_F(ProxyGuard, StopWithoutAGuardOnlyLogsTheStopLine) {
  stop_proxy_guard();
  ASSERT_TRUE(Runtime::instance().wait_idle());
  // An ASSERT, because the lines below index the first event.
  ASSERT_EQ(log_.events().size(), 1u);
  EXPECT_EQ(log_.events()[0].message, "[ProxyGuard] Stopped");
  EXPECT_EQ(log_.events()[0].level, LogLevel::Info);
}

TEST_F(ProxyGuard, SecondStartReplacesTheFirstLoop) {
  start();
  start_proxy_guard("127.0.0.1", 7898, proxy_guard_period);
  ASSERT_TRUE(Runtime::instance().wait_idle());
  // Two stop lines but one signal and one exit: the stop line is logged even when no loop is
  // running, while the debug lines need a loop to end.
  EXPECT_EQ(log_.with_message("[ProxyGuard] Stopped").size(), 2u);
  EXPECT_EQ(log_.count(LogLevel::Debug, "[ProxyGuard] Received stop signal"), 1u);
  EXPECT_EQ(log_.count(LogLevel::Debug, "[ProxyGuard] Guard loop exited"), 1u);
  timer_->advance(10s);
  EXPECT_EQ(proxy_->read_count(), 1);  // one loop checks
  EXPECT_EQ(proxy_->current().port, 7898);
}

TEST_F(ProxyGuard, ClearingWithoutStoppingIsUndoneAtTheNextCheck) {
  start();
  // Set by hand because starting the guard doesn't apply the proxy.
  proxy_->set_outside(guarded());
  // This clears the setting but leaves the guard running, which is why disabling has to stop the
  // guard first.
  ASSERT_TRUE(clear_system_proxy());
  EXPECT_FALSE(proxy_->current().enable);
  timer_->advance(10s);
  EXPECT_EQ(proxy_->current(), guarded());
}

// The setting's read blocks until the test lets it go, so a check can be held half-way.
class HeldProxy final : public platform::SystemProxy {
 public:
  explicit HeldProxy(std::shared_ptr<platform::MemorySystemProxy> inner) : inner_(std::move(inner)) {}
  std::expected<void, std::string> apply(const OsProxySetting& s) override { return inner_->apply(s); }
  // The wait gives up the mutex, so wait_reading and release can get in while a read is held. The
  // inner read happens after the release and returns the setting as it is then. The released flag
  // stays set, so later reads pass straight through.
  std::expected<OsProxySetting, std::string> read() override {
    std::unique_lock lock(mutex_);
    reading_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return inner_->read();
  }
  // The flag is kept, so this returns at once if the read began before the call and no
  // notification can be missed.
  void wait_reading() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return reading_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<platform::MemorySystemProxy> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;
  bool released_ = false;
};

// A check that began before disable_system_proxy restores the proxy before the clearing, never
// after it: the proxy the user switched off stays off.
TEST_F(ProxyGuard, DisableDuringACheckLeavesTheProxyOff) {
  auto held = std::make_shared<HeldProxy>(proxy_);
  set_system_proxy_facility(held);
  start();
  proxy_->set_outside({});  // the check will want to restore
  // On a thread of its own, so that the test can go on while the check is held in its read.
  std::thread ticker([&] { timer_->advance(10s); });
  // Only now is the check certain to be under way, so the disable below really overlaps it.
  held->wait_reading();
  // The async policy forces a separate thread; a deferred call would not run until get, and
  // wait_for would not report a timeout.
  auto disabled = std::async(std::launch::async, [] { return disable_system_proxy(); });
  // The disable waits for the check under way.
  EXPECT_EQ(disabled.wait_for(200ms), std::future_status::timeout);
  // Must come before get, since the disable is waiting for this very check.
  held->release();
  ASSERT_TRUE(disabled.get());
  ticker.join();
  ASSERT_TRUE(Runtime::instance().wait_idle());
  EXPECT_FALSE(proxy_->current().enable);
  const auto events = log_.events();
  // Gives the index of the first event with exactly this message, or -1 if there is none.
  auto position = [&](std::string_view message) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].message == message) return static_cast<long>(i);
    }
    return -1L;
  };
  EXPECT_LT(position("[ProxyGuard] Restoring system proxy to 127.0.0.1:7897"), position("Clearing system proxy"));
  timer_->advance(60s);
  EXPECT_FALSE(proxy_->current().enable);
}

}  // namespace
}  // namespace pelio::test
