// The parts of pairing that need no network of their own: which addresses and subnets count,
// the code's range, the reply bytes, and the probe against loopback stand-ins.

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "kit/answer_server.h"
#include "kit/child_process.h"
#include "kit/log_capture.h"
#include "kit/scripted_adapters.h"
#include "lib/dispatcher.h"
#include "state/app_state.h"
#include "pairing/pairing_http.h"
#include "pairing/pairing_service.h"
#include "pairing/tv_scan.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;
using test::adapter;
using test::ipv4;
using test::ipv6;

TEST(PairingAddresses, SkipLoopbackAndLinkLocalAndFallBackToTheDefaultRoute) {
  test::ScriptedAdapters adapters;
  adapters.set({adapter("lo", {ipv4("127.0.0.1")}), adapter("eth0", {ipv4("169.254.3.4"), ipv6("fe80::1"), ipv4("192.168.5.20")}),
                adapter("wlan0", {ipv4("10.1.2.3"), ipv4("192.168.5.20")})});
  // Duplicates stay, in the system's order.
  EXPECT_EQ(collect_pairing_addresses(adapters), (std::vector<std::string>{"192.168.5.20", "10.1.2.3", "192.168.5.20"}));

  adapters.set({adapter("lo", {ipv4("127.0.0.1")}), adapter("eth0", {ipv4("169.254.3.4")})});
  adapters.set_default_route(ipv4("172.16.0.9"));
  EXPECT_EQ(collect_pairing_addresses(adapters), std::vector<std::string>{"172.16.0.9"});
  adapters.fail("listing failed");
  EXPECT_EQ(collect_pairing_addresses(adapters), std::vector<std::string>{"172.16.0.9"});
  adapters.set_default_route(ipv4("127.0.1.1"));
  EXPECT_TRUE(collect_pairing_addresses(adapters).empty());
}

TEST(PairingAddresses, ScanSubnetsOncePerNetworkWithDefaults) {
  test::LogCapture logs;
  test::ScriptedAdapters adapters;
  adapters.set({adapter("lo", {ipv4("127.0.0.1")}), adapter("eth0", {ipv4("192.168.5.20"), ipv4("169.254.1.1")}),
                adapter("eth1", {ipv4("192.168.5.77")}), adapter("wg0", {ipv4("10.8.0.2")})});
  EXPECT_EQ(collect_scan_subnets(adapters), (std::vector<std::string>{"192.168.5", "10.8.0"}));
  EXPECT_EQ(logs.count(LogLevel::Debug, "发现网络接口 eth0: 192.168.5.20 -> 网段 192.168.5"), 1u);
  EXPECT_FALSE(logs.contains("eth1"));

  adapters.set({adapter("lo", {ipv4("127.0.0.1")}), adapter("eth0", {ipv4("169.254.1.1")})});
  EXPECT_EQ(collect_scan_subnets(adapters), (std::vector<std::string>{"192.168.1", "192.168.0"}));
  adapters.fail("listing failed");
  EXPECT_EQ(collect_scan_subnets(adapters), (std::vector<std::string>{"192.168.1", "192.168.0"}));
}

TEST(PairingCode, SixDigitsWithoutALeadingZeroAndNotRepeating) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto code = draw_pairing_code();
    ASSERT_TRUE(code.has_value());
    ASSERT_GE(*code, 100000u);
    ASSERT_LE(*code, 999999u);
    seen.insert(*code);
  }
  // 2000 draws from 900,000 values: a handful of repeats at most, unless the source is broken.
  EXPECT_GT(seen.size(), 1990u);
}

TEST(PairingCode, ComparedWhole) {
  EXPECT_TRUE(pairing_codes_equal("123456", "123456"));
  EXPECT_FALSE(pairing_codes_equal("123456", "123457"));
  EXPECT_FALSE(pairing_codes_equal("123456", "12345"));
  EXPECT_FALSE(pairing_codes_equal("123456", "1234567"));
  EXPECT_FALSE(pairing_codes_equal("123456", " 123456"));
  EXPECT_FALSE(pairing_codes_equal("123456", ""));
}

TEST(PairingReplies, ExpiryAndLockOutSeenByPeers) {
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  SessionSlot slot;
  slot.session = PairingSession{.code = "654321", .port = 38888, .addresses = {"10.0.0.2"}, .created = start};
  const PairingRequest info{"GET", "/pairing/info", "", false};
  EXPECT_EQ(handle_pairing_request(info, slot, start + 300s).status, 200);
  EXPECT_EQ(handle_pairing_request(info, slot, start + 300s + 1ns).status, 410);
  EXPECT_FALSE(slot.session.has_value());
  EXPECT_EQ(handle_pairing_request(info, slot, start + 300s + 1ns).body, "无活动会话");

  slot.session = PairingSession{.code = "654321", .port = 38888, .addresses = {"10.0.0.2"}, .created = start};
  const PairingRequest wrong{"POST", "/pairing/authorize", R"({"code":"000000","token":"t","email":"e"})", false};
  for (unsigned i = 0; i < pairing_max_wrong_codes; ++i) EXPECT_EQ(handle_pairing_request(wrong, slot, start).status, 401);
  // The session stays in its slot, expired, so the TV hears of it.
  const PairingRequest right{"POST", "/pairing/authorize", R"({"code":"654321","token":"t","email":"e"})", false};
  EXPECT_EQ(handle_pairing_request(right, slot, start).status, 410);
  EXPECT_EQ(handle_pairing_request(info, slot, start).status, 410);
  ASSERT_TRUE(slot.session.has_value());
  EXPECT_FALSE(slot.session->paired);
  EXPECT_TRUE(slot.session->expired(start));
}

TEST(PairingReplies, PlainRepliesCarryNoCorsHeaders) {
  EXPECT_EQ(pairing_reply_bytes({400, "text/plain; charset=UTF-8", false, "无效的请求格式"}),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 21\r\n"
            "Connection: close\r\n\r\n无效的请求格式");
}

TEST(TvProbe, ReadsTheWholeReply) {
  test::AnswerServer server;
  // The pairing server's headers alone come near 256 bytes; the body with "remainingSeconds"
  // follows them.
  server.set("/pairing/info", {200, R"({"padding":")" + std::string(400, 'x') + R"(","remainingSeconds":120})",
                               "application/json"});
  EXPECT_TRUE(probe_tv("127.0.0.1", static_cast<std::uint16_t>(server.port()), 1000ms));
  EXPECT_EQ(server.requests("/pairing/info"), 1u);

  // An ordinary web server: "200" but not the pairing answer.
  server.set("/pairing/info", {200, "<html>hello</html>", "text/html"});
  EXPECT_FALSE(probe_tv("127.0.0.1", static_cast<std::uint16_t>(server.port()), 1000ms));
}

TEST(TvProbe, SilentAndClosedHostsAreMisses) {
  test::SilentServer silent;
  EXPECT_FALSE(probe_tv("127.0.0.1", static_cast<std::uint16_t>(silent.port()), 100ms));
  EXPECT_TRUE(silent.wait_closed(1));
  // Nothing listens there.
  EXPECT_FALSE(probe_tv("127.0.0.1", static_cast<std::uint16_t>(test::free_loopback_port()), 100ms));
}

// Only what touches no network runs here; the commands that listen or scan run in the namespace
// tests.
TEST(PairingCommands, AnswerWithoutASessionAndRefuseBadScanArguments) {
  Dispatcher dispatcher(std::make_shared<AppState>());
  auto call = [&](const char* name, const char* args) {
    auto answer = dispatcher.invoke_and_wait(name, Json::parse(args));
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{false, "unknown"});
  };
  auto poll = call("poll_pairing_result", "{}");
  EXPECT_FALSE(poll.ok);
  EXPECT_EQ(poll.text, "无活动的配对会话");
  EXPECT_EQ(call("get_pairing_status", "{}").text, "null");
  EXPECT_EQ(call("stop_pairing_service", "{}").text, "null");
  for (const char* args : {R"({"timeoutMs":-1})", R"({"timeoutMs":"100"})", R"({"timeoutMs":1.5})"}) {
    const auto answer = call("scan_for_tv", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("invalid args `timeoutMs` for command `scan_for_tv`: ")) << answer.text;
  }
}

}  // namespace
}  // namespace pelio
