// The system-proxy operations over a setting held in memory: what is handed to the desktop,
// what is read back, and the failure texts.

#include "system/system_proxy.h"

#include <stdexcept>

#include "system_kit.h"

namespace pelio::test {
namespace {

using platform::OsProxySetting;

// The inherited fixture puts proxy_ in place of the real desktop setting, so whatever the
// operations apply can be read back from it, and a test can plant a setting there as if another
// program had made it.
class SystemProxyOps : public SystemTest {};

// Puts the separator before each entry except the first, giving "localhost;127.*;..." with no
// semicolon at either end, the form the desktop setting is compared with.
std::string joined_default_bypass() {
  std::string text;
  for (const auto& entry : os_proxy::default_bypass_list()) text += (text.empty() ? "" : ";") + entry;
  return text;
}

TEST_F(SystemProxyOps, DefaultBypassListHasTheTwentyOneEntriesInOrder) {
  const auto list = os_proxy::default_bypass_list();
  // Has to be fatal: the checks below index up to list[20], which a shorter list would not have.
  ASSERT_EQ(list.size(), 21u);
  EXPECT_EQ(list[0], "localhost");
  EXPECT_EQ(list[1], "127.*");
  EXPECT_EQ(list[2], "192.168.*");
  EXPECT_EQ(list[3], "10.*");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(list[4 + i], "172." + std::to_string(16 + i) + ".*");
  EXPECT_EQ(list[20], "<local>");
}

TEST_F(SystemProxyOps, SetHandsHostPortAndJoinedBypassToTheDesktop) {
  SystemProxyState state{true, "127.0.0.1:7897", "127.0.0.1:7897", os_proxy::default_bypass_list()};
  ASSERT_TRUE(set_system_proxy(state));
  const OsProxySetting applied = proxy_->current();
  EXPECT_TRUE(applied.enable);
  EXPECT_EQ(applied.host, "127.0.0.1");
  EXPECT_EQ(applied.port, 7897);
  EXPECT_EQ(applied.bypass, joined_default_bypass());
  EXPECT_TRUE(applied.bypass.starts_with("localhost;127.*;"));
  EXPECT_TRUE(applied.bypass.ends_with(";172.31.*;<local>"));
  EXPECT_TRUE(log_.contains("Setting system proxy, enabled: true"));
  EXPECT_EQ(log_.with_message("System proxy configured successfully: 127.0.0.1:7897").size(), 1u);
}

// Each row is one input with either the expected error text or the expected host and port;
// rejected rows leave those two out because they are compared for accepted rows only. The port
// must fit 16 bits, so 65535 passes and 65536 fails. One leading plus is allowed ("h:+80" gives
// 80), but a plus alone, a second plus, a minus or a space is rejected.
TEST_F(SystemProxyOps, AddressRules) {
  const struct {
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::optional<std::string> error;  // none: accepted
    std::string host;
    std::uint16_t port = 0;
  } cases[] = {
      {"127.0.0.1:8080", std::nullopt, std::nullopt, "127.0.0.1", 8080},
      {std::nullopt, "10.0.0.1:3128", std::nullopt, "10.0.0.1", 3128},  // https when http is absent
      {"h:1", "other:2", std::nullopt, "h", 1},                         // http wins
      {"h:+80", std::nullopt, std::nullopt, "h", 80},
      {"h:0", std::nullopt, std::nullopt, "h", 0},
      {"h:65535", std::nullopt, std::nullopt, "h", 65535},
      {std::nullopt, std::nullopt, "No proxy address specified"},
      {"127.0.0.1", std::nullopt, "Invalid proxy address: 127.0.0.1"},
      {"127.0.0.1:", std::nullopt, "Invalid proxy address: 127.0.0.1:"},
      {"127.0.0.1:65536", std::nullopt, "Invalid proxy address: 127.0.0.1:65536"},
      {"[::1]:7890", std::nullopt, "Invalid proxy address: [::1]:7890"},
      {"h:+", std::nullopt, "Invalid proxy address: h:+"},
      {"h:-1", std::nullopt, "Invalid proxy address: h:-1"},
      {"h:++1", std::nullopt, "Invalid proxy address: h:++1"},
      {"h: 80", std::nullopt, "Invalid proxy address: h: 80"},
  };
  for (const auto& c : cases) {
    // Starts every row from an empty setting, so a host and port left by the row before cannot
    // satisfy this one. The apply count is taken after this step, which keeps the planting itself
    // out of the comparison.
    proxy_->set_outside({});
    const int applies = proxy_->apply_count();
    auto result = set_system_proxy({true, c.http, c.https, {}});
    if (c.error) {
      // Stops the test before error() is read on a result that holds no error. The "-" stands in
      // for the row that has no http address to print.
      ASSERT_FALSE(result) << c.http.value_or("-");
      EXPECT_EQ(result.error().code(), "E3003");
      EXPECT_EQ(result.error().message_text(), *c.error);
      EXPECT_EQ(proxy_->apply_count(), applies);  // nothing handed to the desktop
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not touched on
      // a successful result.
      ASSERT_TRUE(result) << result.error().message_text();
      EXPECT_EQ(proxy_->current().host, c.host);
      EXPECT_EQ(proxy_->current().port, c.port);
    }
  }
}

// The same address would be refused with the state switched on. Switched off, it is not parsed:
// host and port go out as "" and 0, while the bypass entries are still joined and kept.
TEST_F(SystemProxyOps, SwitchedOffStateIgnoresTheAddresses) {
  ASSERT_TRUE(set_system_proxy({false, "not an address", std::nullopt, {"a", "b"}}));
  EXPECT_EQ(proxy_->current(), (OsProxySetting{false, "", 0, "a;b"}));
}

TEST_F(SystemProxyOps, ClearAppliesAnEmptySwitchedOffSetting) {
  // Begins with a setting that is on and filled in, so the clear has something to remove. Unlike
  // switching off through set_system_proxy, a clear drops the bypass text too.
  proxy_->set_outside({true, "127.0.0.1", 7890, "localhost"});
  ASSERT_TRUE(clear_system_proxy());
  EXPECT_EQ(proxy_->current(), OsProxySetting{});
  EXPECT_TRUE(log_.contains("Clearing system proxy"));
  EXPECT_TRUE(log_.contains("System proxy cleared"));
}

// The bypass text is split at semicolons, each piece is trimmed and empty pieces are dropped: "
// localhost ;;127.* ; " leaves "localhost" and "127.*". The one desktop address is reported as
// both http and https, but only when the proxy is on and has a host; the bypass list is reported
// either way.
TEST_F(SystemProxyOps, ReadBuildsTheState) {
  const struct {
    OsProxySetting os;
    SystemProxyState expected;
  } cases[] = {
      {{true, "127.0.0.1", 7890, " localhost ;;127.* ; "}, {true, "127.0.0.1:7890", "127.0.0.1:7890", {"localhost", "127.*"}}},
      {{true, "", 7890, ""}, {true, std::nullopt, std::nullopt, {}}},      // on, but no address
      {{false, "127.0.0.1", 7890, "x"}, {false, std::nullopt, std::nullopt, {"x"}}},
  };
  for (const auto& c : cases) {
    proxy_->set_outside(c.os);
    auto state = read_system_proxy();
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.expected);
  }
}

// One planted apply failure serves both the set and the clear, since both go through apply; only
// the prefix of the text tells them apart. The address is valid, so the error comes from the
// facility and not from the address check.
TEST_F(SystemProxyOps, FacilityFailuresCarryTheirTexts) {
  proxy_->fail_apply("access denied");
  proxy_->fail_read("key missing");
  auto set = set_system_proxy({true, "127.0.0.1:1", std::nullopt, {}});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().code(), "E3003");
  EXPECT_EQ(set.error().message_text(), "Failed to set system proxy: access denied");
  auto cleared = clear_system_proxy();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message_text(), "Failed to clear system proxy: access denied");
  // The success line must not be logged when the apply failed.
  EXPECT_FALSE(log_.contains("System proxy cleared"));
  auto read = read_system_proxy();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message_text(), "Failed to get system proxy: key missing");
}

// A facility call that ends abnormally is a failed task, not a crash.
class ThrowingProxy final : public platform::SystemProxy {
 public:
  // The exception's text, "boom", is what the callers' errors must end with.
  std::expected<void, std::string> apply(const OsProxySetting&) override { throw std::runtime_error("boom"); }
  std::expected<OsProxySetting, std::string> read() override { throw std::runtime_error("boom"); }
};

TEST_F(SystemProxyOps, AbnormalEndIsATaskJoinError) {
  // Replaces the facility the fixture installed, so proxy_ no longer sees the calls made below.
  set_system_proxy_facility(std::make_shared<ThrowingProxy>());
  EXPECT_EQ(clear_system_proxy().error().message_text(), "Task join error: boom");
  EXPECT_EQ(read_system_proxy().error().message_text(), "Task join error: boom");
  EXPECT_EQ(set_system_proxy({true, "h:1", std::nullopt, {}}).error().message_text(), "Task join error: boom");
}

}  // namespace
}  // namespace pelio::test
