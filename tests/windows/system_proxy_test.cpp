// The Windows system proxy: what apply leaves in the current user's Internet Settings values,
// how a read takes them (every form "ProxyServer" may have), and the network adapters.

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/left_system_proxy.h"
#include "platform/network_adapters.h"
#include "platform/network_change_watch.h"
#include "platform/process.h"
#include "platform/system_proxy.h"
#include "platform/windows/internet_settings.h"
#include "platform/windows/win_util.h"

namespace pelio::test {
namespace {

using platform::win::internet_settings_key;
using platform::win::ProxyAddress;

// Empty when the value is missing, is not a REG_SZ, or does not fit in 1024 wide characters,
// because RRF_RT_REG_SZ makes the call fail for other types. RegGetValueW counts the size in bytes
// and ends the text with a null, so the buffer can be turned into a string as it stands.
std::optional<std::wstring> registry_text(const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  if (::RegGetValueW(HKEY_CURRENT_USER, internet_settings_key, name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

// Takes a REG_DWORD only: a value stored as text or as a big-endian number gives nullopt, not a
// converted number. A comparison with 0U therefore fails when the value is missing.
std::optional<DWORD> registry_number(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_CURRENT_USER, internet_settings_key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// The ASSERT returns from this helper alone, so after a failed write the test is marked as failed
// but runs on. The size is in bytes.
void set_registry(const wchar_t* name, DWORD type, const void* data, DWORD size) {
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, internet_settings_key, name, type, data, size), ERROR_SUCCESS);
}

// The size covers the closing null, as REG_SZ data should: L"1" is written as 2 characters, 4
// bytes.
void set_registry_text(const wchar_t* name, const std::wstring& text) {
  set_registry(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

const std::string bypass = "localhost;127.*;10.*;172.16.*;192.168.*;<local>";

TEST(SystemProxy, ApplyWritesTheValuesAReadGivesBack) {
  auto proxy = platform::make_desktop_system_proxy();
  const platform::OsProxySetting on{true, "127.0.0.1", 7890, bypass};
  ASSERT_TRUE(proxy->apply(on).has_value());
  EXPECT_EQ(registry_number(L"ProxyEnable"), 1U);
  EXPECT_EQ(registry_text(L"ProxyServer"), L"127.0.0.1:7890");
  EXPECT_EQ(registry_text(L"ProxyOverride"), platform::win::widen(bypass));
  EXPECT_EQ(proxy->read(), on);

  // Host, port and bypass list are the same as before, so the read below shows that switching off
  // loses none of them.
  const platform::OsProxySetting off{false, "127.0.0.1", 7890, bypass};
  ASSERT_TRUE(proxy->apply(off).has_value());
  EXPECT_EQ(registry_number(L"ProxyEnable"), 0U);
  EXPECT_EQ(proxy->read(), off);
}

// Each step changes the type or data of ProxyEnable behind the proxy object's back, so every read
// has to go to the registry again.
TEST(SystemProxy, AReadTakesOnlyTheNumberOneAsOn) {
  auto proxy = platform::make_desktop_system_proxy();
  ASSERT_TRUE(proxy->apply({true, "127.0.0.1", 7890, bypass}).has_value());
  // The number 1 with its highest byte first. Taken in the machine's own order these bytes would
  // be 0x01000000, so the read counts as on only if it heeds the stored type.
  const BYTE big_endian_one[4] = {0, 0, 0, 1};
  set_registry(L"ProxyEnable", REG_DWORD_BIG_ENDIAN, big_endian_one, 4);
  EXPECT_TRUE(proxy->read()->enable);
  const DWORD two = 2;
  set_registry(L"ProxyEnable", REG_DWORD, &two, sizeof two);
  EXPECT_FALSE(proxy->read()->enable);
  set_registry_text(L"ProxyEnable", L"1");
  EXPECT_FALSE(proxy->read()->enable);
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, internet_settings_key, L"ProxyEnable");
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, internet_settings_key, L"ProxyOverride");
  // With both values deleted the read still has to succeed, giving off and an empty bypass list,
  // not an error.
  const auto read = proxy->read();
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->enable);
  EXPECT_EQ(read->bypass, "");
  // Puts back the two values deleted above, with the proxy off, so the test does not leave them
  // missing.
  ASSERT_TRUE(proxy->apply({false, "127.0.0.1", 7890, bypass}).has_value());
}

// A client killed while connected leaves the Internet settings pointing at its port. The next
// start switches them off while they are as that client left them, and keeps what another
// program set since: another server, another bypass list, or the proxy switched off.
TEST(SystemProxy, WhatAKilledClientLeftIsSwitchedOffAtTheNextStartAndAnotherProgramsIsKept) {
  using Kind = platform::LeftProxyOutcome::Kind;
  const struct {
    const char* name;
    const wchar_t* value;  // what another program writes after the kill (none: nothing)
    std::wstring text;
    Kind outcome;
  } cases[] = {
      {"as the client left them", nullptr, L"", Kind::SwitchedOff},
      {"another program's server", L"ProxyServer", L"10.1.2.3:3128", Kind::ChangedSince},
      {"another program's bypass list", L"ProxyOverride", L"<local>", Kind::ChangedSince},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = platform::spawn_with_output(PELIO_PROXY_CLIENT, {"7890", bypass});
    ASSERT_TRUE(client.has_value()) << client.error().message();
    std::string said;
    char buffer[512];
    // One read may bring only part of the line, so the pieces are joined until a newline is there.
    // A result of 0 or less means the output ended first, and the test stops.
    while (said.find('\n') == std::string::npos) {
      const long n = client->stdout_stream->read_some(buffer);
      ASSERT_GT(n, 0) << said;
      said.append(buffer, static_cast<std::size_t>(n));
    }
    client->process->kill_and_reap();
    std::string line = said.substr(0, said.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ASSERT_TRUE(line.starts_with("record ")) << said;
    EXPECT_EQ(registry_number(L"ProxyEnable"), 1U) << "the setting outlives the killed client";
    EXPECT_EQ(registry_text(L"ProxyServer"), L"127.0.0.1:7890");
    // Written after the kill and before the switch-off, so the registry differs from the client's
    // record in this one value.
    if (c.value != nullptr) set_registry_text(c.value, c.text);

    // Skips the 7 characters of "record "; the rest is what the parser takes.
    const auto recorded = platform::parse_proxy_record(line.substr(7));
    ASSERT_TRUE(recorded.has_value()) << line;
    auto proxy = platform::make_desktop_system_proxy();
    const auto outcome = platform::switch_off_left_proxy(*proxy, *recorded);
    EXPECT_EQ(outcome.kind, c.outcome) << outcome.error;
    if (c.outcome == Kind::SwitchedOff) {
      EXPECT_EQ(registry_number(L"ProxyEnable"), 0U);
      EXPECT_FALSE(proxy->read()->enable);
    } else {
      EXPECT_EQ(registry_number(L"ProxyEnable"), 1U);
      // The value name is not null here: the one case without a name expects SwitchedOff and took
      // the other branch.
      EXPECT_EQ(registry_text(c.value), c.text);
    }
    // Switched off by hand in between: nothing to do.
    ASSERT_TRUE(proxy->apply(platform::OsProxySetting{}).has_value());
    // Expected in all the cases, also where the same record gave ChangedSince a moment ago.
    EXPECT_EQ(platform::switch_off_left_proxy(*proxy, *recorded).kind, Kind::AlreadyOff);
  }
}

TEST(ProxyServerText, EveryFormGivesItsHostAndPort) {
  const struct {
    const char* text;
    ProxyAddress expected;
  } cases[] = {
      {"", {"", 0}},
      {"127.0.0.1:7890", {"127.0.0.1", 7890}},
      {"127.0.0.1", {"127.0.0.1", 80}},
      {"LocalHost:8080", {"localhost", 8080}},
      {"127.0.0.1:", {"127.0.0.1", 80}},
      {"http://127.0.0.1:3128", {"http", 80}},  // the address itself is not a URL
      {"[::1]:7890", {"[::1]", 7890}},
      {"http=127.0.0.1:7890;https=127.0.0.1:7891", {"127.0.0.1", 7890}},
      {"https=127.0.0.1:7891; HTTP=127.0.0.2:7892", {"127.0.0.2", 7892}},
      {"socks=127.0.0.1:1080;ftp=127.0.0.3:21", {"127.0.0.1", 1080}},
      {"http=127.0.0.1:7890=extra", {"127.0.0.1", 7890}},
      {"127.0.0.1:99999", {"127.0.0.1:99999", 80}},
      {"bad host:7890", {"bad host", 7890}},
      {"bad host", {"bad host", 80}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::win::parse_proxy_server(c.text), c.expected) << c.text;
}

// The IP helper takes both subscriptions, and dropping the watch cancels them (it waits for a
// callback under way, so it must return here rather than hang).
TEST(NetworkChangeWatch, SubscribesAndCancels) {
  // The second round subscribes again after the first was cancelled. The reset acts on the owning
  // pointer inside the result, which destroys the watch.
  for (int i = 0; i < 2; ++i) {
    auto watch = platform::NetworkChangeWatch::start([] {});
    ASSERT_TRUE(watch.has_value()) << watch.error();
    ASSERT_NE(*watch, nullptr);
    watch->reset();
  }
}

TEST(NetworkAdapters, EveryAddressIsListedInItsTextForm) {
  const auto adapters = platform::list_network_adapters();
  ASSERT_TRUE(adapters.has_value()) << adapters.error();
  ASSERT_FALSE(adapters->empty());
  bool loopback = false;
  for (const auto& adapter : *adapters) {
    for (const auto& address : adapter.addresses) {
      // Room for either family: inet_pton fills 4 bytes for IPv4 and 16 for IPv6, in network
      // order. The comparison covers just that many, so the text and the raw bytes must name the
      // same address.
      unsigned char parsed[16] = {};
      ASSERT_EQ(::inet_pton(address.ipv4 ? AF_INET : AF_INET6, address.text.c_str(), parsed), 1) << address.text;
      EXPECT_EQ(std::memcmp(parsed, address.bytes.data(), address.ipv4 ? 4 : 16), 0) << address.text;
      loopback = loopback || address.text == "127.0.0.1";
    }
  }
  EXPECT_TRUE(loopback);
  // Where the machine has a default route, its address belongs to a listed adapter.
  if (const auto route = platform::default_route_address()) {
    bool listed = false;
    for (const auto& adapter : *adapters) {
      for (const auto& address : adapter.addresses) listed = listed || address.text == route->text;
    }
    EXPECT_TRUE(listed) << route->text;
    EXPECT_TRUE(route->ipv4);
  }
}

}  // namespace
}  // namespace pelio::test
