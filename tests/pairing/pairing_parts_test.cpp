// The parts of pairing that need no network of their own: which addresses and subnets count,
// the code's range, the reply bytes, and the probe against loopback stand-ins.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kit/answer_server.h"
#include "kit/child_process.h"
#include "kit/log_capture.h"
#include "kit/scripted_adapters.h"
#include "lib/dispatcher.h"
#include "state/app_state.h"
#include "pairing/pairing_attempt.h"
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

PairingRequest pairing_request(std::string method, std::string target, std::string body, std::string peer = "10.0.0.7",
                               std::optional<std::string> origin = std::nullopt) {
  return {.method = std::move(method), .target = std::move(target), .body = std::move(body), .body_unreadable = false,
          .origin = std::move(origin), .peer = std::move(peer)};
}

// A phone's attempt from `peer` through the handler, with the typed code (or `kind`'s secret).
test::PairingStep attempt(SessionSlot& slot, const std::string& secret, const std::string& peer,
                          std::chrono::steady_clock::time_point now, PairingSecretKind kind = PairingSecretKind::Code) {
  const auto send = [&](std::string_view target, const std::string& body) {
    const auto reply = handle_pairing_request(pairing_request("POST", std::string(target), body, peer), slot, now);
    return test::PairingStep{reply.status, reply.body};
  };
  return test::attempt_pairing(send, kind, secret, {"t-" + peer, "e"});
}

TEST(PairingReplies, ExpirySeenByPeers) {
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  SessionSlot slot;
  slot.session = PairingSession{.code = "654321", .port = 38888, .addresses = {"10.0.0.2"}, .created = start};
  const auto info = pairing_request("GET", "/pairing/info", "");
  EXPECT_EQ(handle_pairing_request(info, slot, start + 300s).status, 200);
  EXPECT_EQ(handle_pairing_request(info, slot, start + 300s + 1ns).status, 410);
  EXPECT_FALSE(slot.session.has_value());
  EXPECT_EQ(handle_pairing_request(info, slot, start + 300s + 1ns).body, "无活动会话");
}

TEST(PairingReplies, WrongCodesSpendTheCodeForEveryPeer) {
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  SessionSlot slot;
  slot.session = PairingSession{.code = "654321", .port = 38888, .addresses = {"10.0.0.2"}, .created = start};
  // Each guess from another address: the code's budget counts every address.
  for (unsigned i = 0; i < pairing_max_wrong_codes; ++i) {
    const auto peer = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    EXPECT_EQ(attempt(slot, "000000", peer, start).status, 401);
  }
  // No peer gets a further exchange with that code, not even with the right one...
  const auto refused = attempt(slot, "654321", "10.0.0.7", start);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"success":false,"message":"配对码错误次数过多","reason":"code_spent"})");
  EXPECT_FALSE(slot.session->paired);
  // ...while the session lives on until the TV shows a new code.
  EXPECT_FALSE(slot.session->expired(start));
  EXPECT_FALSE(slot.session->guessing_ended());
  EXPECT_EQ(handle_pairing_request(pairing_request("GET", "/pairing/info", "", "10.0.0.66"), slot, start).status, 200);
  slot.session->replace_code("123456");
  EXPECT_EQ(attempt(slot, "000000", "10.0.0.66", start).status, 401);
  EXPECT_EQ(attempt(slot, "654321", "10.0.0.7", start).status, 401);
  EXPECT_EQ(attempt(slot, "123456", "10.0.0.7", start).status, 200);
  EXPECT_TRUE(slot.session->paired);
}

TEST(PairingGuesses, AnAddressIsItsIpv4AddressOrItsIpv6Slash64) {
  struct Case {
    std::string peer;
    std::string key;
  };
  const Case cases[] = {
      {"10.0.0.7", "10.0.0.7"},
      {"::ffff:10.0.0.7", "10.0.0.7"},                        // IPv4 seen through an IPv6 socket
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},  // same /64, other interface id
      {"2001:DB8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1:2:3:4", "fe80::/64"},
      {"fe80::1%eth0", "fe80::1%eth0"},  // not a plain address: stands for itself
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pairing_guess_key(c.peer), c.key) << c.peer;
}

TEST(PairingGuesses, OneAddressPastItsBudgetIsRefusedAndNoOther) {
  PairingGuessLedger ledger;
  // A host walking through its /64 is one address.
  for (unsigned i = 0; i < pairing_wrong_codes_per_address; ++i) {
    EXPECT_FALSE(ledger.refused("2001:db8::1")) << i;
    ledger.record_wrong("2001:db8::" + std::to_string(i + 1));
  }
  EXPECT_TRUE(ledger.refused("2001:db8::abcd"));
  EXPECT_FALSE(ledger.refused("2001:db8:0:1::1"));
  EXPECT_FALSE(ledger.refused("10.0.0.7"));
  for (unsigned i = 0; i + 1 < pairing_wrong_codes_per_address; ++i) ledger.record_wrong("10.0.0.7");
  EXPECT_FALSE(ledger.refused("10.0.0.7"));
  ledger.record_wrong("::ffff:10.0.0.7");
  EXPECT_TRUE(ledger.refused("10.0.0.7"));
  EXPECT_FALSE(ledger.refused("10.0.0.8"));
}

// A guesser with thousands of addresses neither grows the table nor frees the addresses it has
// shut out, and an address that never guessed wrong is refused whatever the table holds.
TEST(PairingGuesses, TheTableStaysBoundedAndNeverShutsOutAnInnocentAddress) {
  PairingGuessLedger ledger;
  for (int i = 0; i < 3; ++i) {
    for (unsigned n = 0; n < pairing_wrong_codes_per_address; ++n) ledger.record_wrong("10.9.0." + std::to_string(i));
  }
  for (int i = 0; i < 5000; ++i) {
    const std::string address = "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1";
    for (unsigned n = 0; n + 1 < pairing_wrong_codes_per_address; ++n) ledger.record_wrong(address);
    ASSERT_LE(ledger.size(), pairing_guess_table_size);
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ledger.refused("10.9.0." + std::to_string(i))) << i;
  EXPECT_FALSE(ledger.refused("192.168.1.50"));

  // A table full of refused addresses: newcomers are not counted by address, so none of them is
  // shut out for what others did.
  PairingGuessLedger full(4);
  for (int i = 0; i < 4; ++i) {
    for (unsigned n = 0; n < pairing_wrong_codes_per_address; ++n) full.record_wrong("10.8.0." + std::to_string(i));
  }
  for (int n = 0; n < 20; ++n) full.record_wrong("10.8.1.1");
  EXPECT_EQ(full.size(), 4u);
  EXPECT_FALSE(full.refused("10.8.1.1"));
  EXPECT_FALSE(full.refused("10.8.1.2"));
  EXPECT_TRUE(full.refused("10.8.0.3"));
}

TEST(PairingReplies, AnAddressLoopingWrongCodesIsRefusedWhileThePhonePairs) {
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  // Two sessions alike, since only one phone pairs each: one for the phone with the typed code,
  // one for the refused address with the image's secret.
  SessionSlot slots[2];
  for (auto& slot : slots) {
    slot.session = PairingSession{.code = "654321", .port = 38888, .addresses = {"10.0.0.2"}, .created = start};
    slot.session->link_secret = "Sx3kQm0vYb7LwPq2RtZa9A";
    std::vector<int> statuses;
    for (int i = 0; i < 50; ++i) statuses.push_back(attempt(slot, "000000", "10.0.0.66", start).status);
    for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], i < pairing_wrong_codes_per_address ? 401 : 429) << i;
    // Refused, even with the right code; the code itself is not spent.
    const auto refused = attempt(slot, "654321", "10.0.0.66", start);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, R"({"success":false,"message":"此设备配对码错误次数过多","reason":"address_refused"})");
    EXPECT_EQ(slot.session->wrong_codes, pairing_wrong_codes_per_address);
    EXPECT_FALSE(slot.session->code_spent());
    EXPECT_EQ(attempt(slot, "AAAAAAAAAAAAAAAAAAAAAA", "10.0.0.66", start, PairingSecretKind::Link).status, 401);
    EXPECT_EQ(slot.session->wrong_codes, pairing_wrong_codes_per_address);
  }
  EXPECT_EQ(attempt(slots[0], "000001", "10.0.0.3", start).status, 401);
  EXPECT_EQ(attempt(slots[0], "654321", "10.0.0.3", start).status, 200);
  EXPECT_EQ(slots[0].session->token, "t-10.0.0.3");
  // The image's secret is no guess: the refused address still pairs with it.
  EXPECT_EQ(attempt(slots[1], slots[1].session->link_secret, "10.0.0.66", start, PairingSecretKind::Link).status, 200);
  EXPECT_EQ(slots[1].session->token, "t-10.0.0.66");
}

// However many addresses guess, and however they spread their guesses, a session compares at
// most pairing_max_wrong_codes x pairing_max_codes wrong codes before it ends by guessing.
TEST(PairingReplies, ASessionTakesABoundedNumberOfWrongCodesFromAnyNumberOfAddresses) {
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  for (const unsigned spread : {1u, 2u, 7u, 200u}) {
    SessionSlot slot;
    slot.session = PairingSession{.code = "654321", .port = 38888, .addresses = {"10.0.0.2"}, .created = start};
    unsigned compared = 0;
    unsigned address = 0;
    for (int i = 0; i < 5000 && !slot.session->guessing_ended(); ++i) {
      // The TV polls between guesses as often as it likes: each spent code gives way at once.
      if (slot.session->code_spent() && slot.session->may_draw_code()) slot.session->replace_code(std::to_string(700000 + i));
      const std::string peer = "10.1." + std::to_string(address / 250) + "." + std::to_string(address % 250 + 1);
      address = (address + 1) % spread;
      const auto reply = attempt(slot, std::to_string(100000 + i), peer, start);
      if (reply.status == 401) ++compared;
      EXPECT_NE(reply.status, 200);
    }
    EXPECT_LE(compared, pairing_max_wrong_codes * pairing_max_codes) << spread;
    if (spread == 1) {
      // One address alone cannot spend even one code.
      EXPECT_EQ(compared, pairing_wrong_codes_per_address);
      EXPECT_FALSE(slot.session->code_spent());
    } else if (spread >= 7) {
      EXPECT_EQ(compared, pairing_max_wrong_codes * pairing_max_codes) << spread;
      EXPECT_TRUE(slot.session->guessing_ended());
      EXPECT_EQ(attempt(slot, slot.session->code, "10.2.0.1", start).status, 429);
    }
  }
}

// The TV's answer to a hello waits for the finish of that peer only, while the secret it was made
// with is still shown, for a short while; neighbours' many exchanges do not push a phone's out.
TEST(PairingReplies, AFinishCountsOnlyForItsOwnExchange) {
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  SessionSlot slot;
  slot.session = PairingSession{.code = "654321", .port = 38888, .addresses = {"10.0.0.2"}, .created = start};
  slot.session->link_secret = "Sx3kQm0vYb7LwPq2RtZa9A";
  // The phone's hello is answered; the finish it would send, and where it lands.
  const auto begin = [&](const std::string& peer, PairingSecretKind kind = PairingSecretKind::Code,
                         std::chrono::steady_clock::time_point at = {}) {
    const auto now = at == std::chrono::steady_clock::time_point{} ? start : at;
    const std::string secret = kind == PairingSecretKind::Code ? slot.session->code : slot.session->link_secret;
    auto phone = PairingInitiator::begin(kind, secret);
    const auto answer = handle_pairing_request(pairing_request("POST", "/pairing/exchange", phone->hello_body(), peer), slot, now);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(phone->accept(answer.body).has_value());
    return *phone->finish_body({"t-" + peer, "e"});
  };
  const auto finish = [&](const std::string& body, const std::string& peer, std::chrono::steady_clock::time_point now) {
    return handle_pairing_request(pairing_request("POST", "/pairing/finish", body, peer), slot, now);
  };

  std::string body = begin("10.0.0.3");
  const auto elsewhere = finish(body, "10.0.0.9", start);
  EXPECT_EQ(elsewhere.status, 409);
  EXPECT_EQ(elsewhere.body, R"({"success":false,"message":"配对已中断，请重试","reason":"exchange_gone"})");
  EXPECT_EQ(finish(body, "10.0.0.3", start + pairing_exchange_lifetime + 1s).status, 409);
  EXPECT_FALSE(slot.session->paired);

  body = begin("10.0.0.3");
  slot.session->replace_code("222333");
  const auto changed = finish(body, "10.0.0.3", start);
  EXPECT_EQ(changed.body, R"({"success":false,"message":"配对码已更换","reason":"code_changed"})");
  EXPECT_FALSE(slot.session->paired);

  // An exchange with the image's secret outlives a new code, and a new session that carries the
  // secret on (as one that ended by guessing does).
  body = begin("10.0.0.3", PairingSecretKind::Link);
  PairingSession renewed{.code = "777888", .port = 38888, .addresses = {"10.0.0.2"}, .created = start};
  renewed.link_secret = slot.session->link_secret;
  renewed.link_serial = slot.session->link_serial;
  slot.session = renewed;
  EXPECT_EQ(finish(body, "10.0.0.3", start).status, 200);
  EXPECT_EQ(slot.session->token, "t-10.0.0.3");

  // Neighbours answering many hellos each push out their own exchanges, not the phone's one.
  slot.session->paired = false;
  body = begin("10.0.0.4", PairingSecretKind::Link);
  for (int i = 0; i < 200; ++i) begin("10.0.1." + std::to_string(i % 40 + 1), PairingSecretKind::Link);
  EXPECT_LE(slot.exchanges.size(), pairing_max_exchanges);
  EXPECT_EQ(finish(body, "10.0.0.4", start).status, 200);
  EXPECT_EQ(slot.session->token, "t-10.0.0.4");
  // A finish repeated (its answer lost) pairs again, with the same receipt.
  const auto again = finish(body, "10.0.0.4", start);
  EXPECT_EQ(again.status, 200);
}

// A session shows a bounded number of codes: once the last one is spent the session is over, so
// guessers get a bounded number of tries in all.
TEST(PairingReplies, ASessionWhoseLastCodeIsSpentEnds) {
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  PairingSession session{.code = "654321", .port = 38888, .addresses = {"10.0.0.2"}, .created = start};
  for (unsigned drawn = 1; drawn < pairing_max_codes; ++drawn) {
    session.wrong_codes = pairing_max_wrong_codes;
    EXPECT_TRUE(session.code_spent());
    EXPECT_FALSE(session.guessing_ended()) << drawn;
    session.replace_code(std::to_string(200000 + drawn));
    EXPECT_FALSE(session.code_spent());
  }
  EXPECT_FALSE(session.guessing_ended());
  session.wrong_codes = pairing_max_wrong_codes;
  EXPECT_TRUE(session.guessing_ended());
  // Ended by guessing is not the same as ended by time: the TV draws a new session at once.
  EXPECT_FALSE(session.expired(start));
}

TEST(PairingOrigins, OnlyTheApplicationsOwnPagesAreGranted) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {
      {"pelio://localhost", true},
      {"http://pelio.localhost", true},
      {"https://pelio.localhost", true},
      {"http://127.0.0.1:5173", true},
      {"http://localhost:38001", true},
      {"http://127.0.0.1:65535", true},
      {"http://192.168.1.20:8080", false},
      {"https://evil.example", false},
      {"null", false},
      {"", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:065535", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:80.evil.example", false},
      {"http://127.0.0.1:80@evil.example", false},
      {"http://pelio.localhost.evil.example", false},
      {"pelio://localhost.evil.example", false},
      {"PELIO://LOCALHOST", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pairing_origin_allowed(c.origin), c.allowed) << c.origin;
}

TEST(PairingOrigins, AForeignPageGetsNoGrantAndChangesNothing) {
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  SessionSlot slot;
  slot.session = PairingSession{.code = "654321", .port = 38888, .addresses = {"10.0.0.2"}, .created = start};
  // A guess of the code, as a page would post it.
  const std::string wrong = PairingInitiator::begin(PairingSecretKind::Code, "000000")->hello_body();
  for (const auto& [method, target, body] : {std::tuple<std::string, std::string, std::string>{"OPTIONS", "/pairing/exchange", ""},
                                             {"GET", "/pairing/info", ""},
                                             {"POST", "/pairing/exchange", wrong}}) {
    for (int i = 0; i < 6; ++i) {
      const auto reply = handle_pairing_request(pairing_request(method, target, body, "10.0.0.7", "https://evil.example"),
                                                slot, start);
      EXPECT_EQ(reply.status, 403) << method;
      EXPECT_EQ(pairing_reply_bytes(reply).find("Access-Control"), std::string::npos);
    }
  }
  EXPECT_EQ(slot.session->wrong_codes, 0u);
  // The same peer's own page is granted, by its own origin and never by "*".
  const auto own = handle_pairing_request(pairing_request("OPTIONS", "/pairing/exchange", "", "10.0.0.7", "pelio://localhost"),
                                          slot, start);
  EXPECT_EQ(pairing_reply_bytes(own),
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: pelio://localhost\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\n"
            "Connection: close\r\n\r\n");
  // A client that is no browser sends no Origin and needs no grant.
  const auto bare = handle_pairing_request(pairing_request("GET", "/pairing/info", ""), slot, start);
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(pairing_reply_bytes(bare).find("Access-Control"), std::string::npos);
  // The plain answers too reach the application's page, so the phone can tell its user that the
  // TV's session is gone rather than that the TV cannot be reached; a page of another origin and
  // a client without one still read nothing of them.
  SessionSlot empty;
  const auto gone = handle_pairing_request(pairing_request("POST", "/pairing/exchange", wrong, "10.0.0.7", "http://127.0.0.1:5173"),
                                           empty, start);
  EXPECT_EQ(pairing_reply_bytes(gone),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Access-Control-Allow-Origin: http://127.0.0.1:5173\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\nContent-Length: 15\r\nConnection: close\r\n\r\n无活动会话");
  EXPECT_EQ(pairing_reply_bytes(handle_pairing_request(pairing_request("POST", "/pairing/exchange", wrong), empty, start))
                .find("Access-Control"),
            std::string::npos);
  EXPECT_EQ(pairing_reply_bytes(handle_pairing_request(
                                    pairing_request("POST", "/pairing/exchange", wrong, "10.0.0.7", "https://evil.example"), empty, start))
                .find("Access-Control"),
            std::string::npos);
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
  EXPECT_EQ(poll.text, "PAIRING_NO_SESSION: 无活动的配对会话");
  EXPECT_EQ(call("get_pairing_status", "{}").text, "null");
  EXPECT_EQ(call("stop_pairing_service", "{}").text, "null");
  for (const char* args : {R"({"timeoutMs":-1})", R"({"timeoutMs":"100"})", R"({"timeoutMs":1.5})"}) {
    const auto answer = call("scan_for_tv", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("invalid args `timeoutMs` for command `scan_for_tv`: ")) << answer.text;
  }
  // The phone's pairing takes a plain IPv4 address, a known kind and a secret of its kind's form,
  // and refuses anything else before it connects anywhere.
  const std::string link(22, 'A');
  const std::string long_text(20000, 'x');
  struct Case {
    std::string args;
    std::string refusal;
  };
  const Case cases[] = {
      {R"({"ip":"tv.example","port":38888,"kind":"code","secret":"123456","token":"t","email":"e"})", "PAIRING_BAD_ARGUMENT: not a TV address"},
      {R"({"ip":"::1","port":38888,"kind":"code","secret":"123456","token":"t","email":"e"})", "PAIRING_BAD_ARGUMENT: not a TV address"},
      {R"({"ip":"10.0.0.2","port":0,"kind":"code","secret":"123456","token":"t","email":"e"})", "PAIRING_BAD_ARGUMENT: not a TV address"},
      {R"({"ip":"10.0.0.2","port":38888,"kind":"pin","secret":"123456","token":"t","email":"e"})", "PAIRING_BAD_ARGUMENT: unknown kind of secret"},
      {R"({"ip":"10.0.0.2","port":38888,"kind":"code","secret":"12345","token":"t","email":"e"})", "PAIRING_BAD_ARGUMENT: not a pairing secret"},
      {R"({"ip":"10.0.0.2","port":38888,"kind":"code","secret":"12345a","token":"t","email":"e"})", "PAIRING_BAD_ARGUMENT: not a pairing secret"},
      {R"({"ip":"10.0.0.2","port":38888,"kind":"link","secret":"123456","token":"t","email":"e"})", "PAIRING_BAD_ARGUMENT: not a pairing secret"},
      {R"({"ip":"10.0.0.2","port":38888,"kind":"link","secret":")" + link + R"(","token":")" + long_text + R"(","email":"e"})",
       "PAIRING_BAD_ARGUMENT: account text too long"},
      // Where the scan found the TV: both parts, a plain IPv4 address and a port.
      {R"({"ip":"10.0.0.2","port":38888,"kind":"link","secret":")" + link + R"(","token":"t","email":"e","foundIp":"10.0.1.1"})",
       "PAIRING_BAD_ARGUMENT: not a TV address"},
      {R"({"ip":"10.0.0.2","port":38888,"kind":"link","secret":")" + link + R"(","token":"t","email":"e","foundPort":38888})",
       "PAIRING_BAD_ARGUMENT: not a TV address"},
      {R"({"ip":"10.0.0.2","port":38888,"kind":"link","secret":")" + link + R"(","token":"t","email":"e","foundIp":"tv.example","foundPort":38888})",
       "PAIRING_BAD_ARGUMENT: not a TV address"},
      {R"({"ip":"10.0.0.2","port":38888,"kind":"link","secret":")" + link + R"(","token":"t","email":"e","foundIp":"10.0.1.1","foundPort":0})",
       "PAIRING_BAD_ARGUMENT: not a TV address"},
  };
  for (const auto& c : cases) {
    const auto answer = call("pair_with_tv", c.args.c_str());
    EXPECT_FALSE(answer.ok) << c.args.substr(0, 100);
    EXPECT_EQ(answer.text, c.refusal) << c.args.substr(0, 100);
  }
  const auto missing = call("pair_with_tv", R"({"ip":"10.0.0.2","port":38888,"kind":"code","secret":"123456","token":"t"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.text.starts_with("invalid args `email` for command `pair_with_tv`")) << missing.text;
}

}  // namespace
}  // namespace pelio
