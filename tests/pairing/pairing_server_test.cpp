// The pairing server as a peer on the network sees it, and the TV's commands beside it. Every
// test here runs inside a network namespace of its own (namespace_kit.h).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <expected>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "kit/fake_clock.h"
#include "kit/log_capture.h"
#include "lib/dispatcher.h"
#include "state/app_state.h"
#include "pairing/namespace_kit.h"
#include "pairing/pairing_attempt.h"
#include "pairing/pairing_service.h"
#include "pairing/phone_pairing.h"
#include "pairing/tv_scan.h"
#include "platform/tcp_socket.h"
#include "system/adapter_source.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;
using test::namespace_address;

// What curl received: the status line and headers as sent, then the body.
std::string curl(const std::string& arguments) {
  const std::string command = "curl -s -i --max-time 10 " + arguments + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[4096];
  while (pipe && !std::feof(pipe.get())) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get());
    out.append(buffer, got);
  }
  return out;
}

std::string url(const std::string& path, std::uint16_t port = pairing_first_port) {
  return "http://" + std::string(namespace_address) + ":" + std::to_string(port) + path;
}

// Sends `request` as it stands and reads the reply until the server closes.
std::string raw_exchange(const std::string& request, std::uint16_t port = pairing_first_port) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto connection = platform::TcpConnection::connect(namespace_address, port, deadline);
  if (!connection) return "connect failed";
  if (!connection->write_all(request, deadline)) return "send failed";
  std::string reply;
  char buffer[4096];
  for (;;) {
    auto got = connection->read_some(buffer, sizeof buffer, deadline);
    if (!got || *got == 0) break;
    reply.append(buffer, *got);
  }
  return reply;
}

std::string body_of(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

int status_of(const std::string& reply) {
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(reply.substr(9, 3));
}

// A connection to the server from `source` (one of the calling peer's addresses), or -1.
int connect_from(const std::string& source, std::uint16_t port = pairing_first_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, namespace_address, &to.sin_addr);
  const timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` from `source` and reads the reply until the server closes (or 2 s of silence).
std::string exchange_from(const std::string& source, const std::string& request, std::uint16_t port = pairing_first_port) {
  const int fd = connect_from(source, port);
  if (fd < 0) return "connect failed";
  std::string reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return reply;
}

// A phone's attempt from `source` (an address of the calling thread's namespace) with the typed
// code, or with the image's secret: the status as pairing_attempt.h tells it.
test::PairingStep attempt_from(const std::string& source, const std::string& secret, const std::string& email = "e",
                               PairingSecretKind kind = PairingSecretKind::Code, std::uint16_t port = pairing_first_port) {
  const auto send = [&](std::string_view target, const std::string& body) {
    const std::string reply = exchange_from(source, test::pairing_post_request(target, body), port);
    return test::PairingStep{status_of(reply), body_of(reply)};
  };
  return test::attempt_pairing(send, kind, secret, PairingAccount{"t", email});
}

// The same from this namespace's own address.
test::PairingStep attempt_here(const std::string& secret, const std::string& email = "e", const std::string& token = "t") {
  const auto send = [&](std::string_view target, const std::string& body) {
    const std::string reply = raw_exchange(test::pairing_post_request(target, body));
    return test::PairingStep{status_of(reply), body_of(reply)};
  };
  return test::attempt_pairing(send, PairingSecretKind::Code, secret, PairingAccount{token, email});
}

struct Fixture {
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  std::unique_ptr<PairingService> service;

  explicit Fixture(PairingRequestLimits limits = {}) {
    PairingOptions options;
    options.clock = clock;
    options.limits = limits;
    service = std::make_unique<PairingService>(std::move(options));
  }
  ~Fixture() { service->stop(); }
};

// A page of the application's own (the phone's bridge page, as the end-to-end test serves it).
constexpr const char* own_origin = "http://127.0.0.1:5173";
const std::string own_origin_header = std::string("-H 'Origin: ") + own_origin + "' ";
const std::string cors_headers = std::string("Access-Control-Allow-Origin: ") + own_origin +
                                 "\r\n"
                                 "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                                 "Access-Control-Allow-Headers: Content-Type\r\n";

PAIRING_NAMESPACE_TEST(PeersPairWithTheShownCode) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  test::LogCapture logs;
  Fixture f;
  auto started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string code = (*started)["code"].get<std::string>();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_NE(code[0], '0');
  const std::string link = (*started)["linkSecret"].get<std::string>();
  EXPECT_TRUE(is_link_secret(link)) << link;
  EXPECT_EQ(started->dump(), R"({"code":")" + code +
                                 R"(","port":38888,"addresses":["10.77.0.1"],"validSeconds":300,"paired":false,"linkSecret":")" +
                                 link + R"("})");

  // A preflight from the application's page on any target: 204, the three CORS headers in their
  // order granting that page's origin, nothing else of note.
  EXPECT_EQ(curl(own_origin_header + "-X OPTIONS " + url("/anything/at/all")),
            std::string("HTTP/1.1 204 No Content\r\n") + cors_headers + "Connection: close\r\n\r\n");

  // The JSON replies: Content-Type first, the CORS headers right after it.
  EXPECT_EQ(curl(own_origin_header + url("/pairing/info")),
            std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") + cors_headers +
                "Content-Length: 39\r\nConnection: close\r\n\r\n"
                R"({"paired":false,"remainingSeconds":300})");
  // A client without a page (no Origin) is answered without any grant.
  EXPECT_EQ(curl(url("/pairing/info")), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                        "Content-Length: 39\r\nConnection: close\r\n\r\n"
                                        R"({"paired":false,"remainingSeconds":300})");

  // Routing compares the whole target and the method.
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                                "Content-Length: 9\r\nConnection: close\r\n\r\nNot Found";
  EXPECT_EQ(curl(url("/pairing/info?x=1")), not_found);
  EXPECT_EQ(curl(url("/pairing/info/")), not_found);
  EXPECT_EQ(curl("-X PUT " + url("/pairing/info")), not_found);
  EXPECT_EQ(curl("-X DELETE " + url("/pairing/info")), not_found);

  f.clock->advance(42s);
  const std::string wrong = code == "999999" ? "100000" : std::to_string(std::stoi(code) + 1);
  // The page's hello is answered with the TV's share and proof, Content-Type first and the CORS
  // headers right after it; with a wrong code the proof does not hold for the phone.
  auto guesser = PairingInitiator::begin(PairingSecretKind::Code, wrong);
  ASSERT_TRUE(guesser.has_value());
  const std::string answered = curl(own_origin_header + "-X POST -H 'Content-Type: application/json' --data-raw '" +
                                    guesser->hello_body() + "' " + url("/pairing/exchange"));
  EXPECT_TRUE(answered.starts_with(std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") + cors_headers +
                                   "Content-Length: "))
      << answered;
  EXPECT_EQ(guesser->accept(body_of(answered)).error(), PairingInitiator::Refusal::NotConfirmed);
  EXPECT_EQ(attempt_here(wrong, "a@b.c", "tok-secret-1").status, 401);
  auto polled = f.service->poll();
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->dump(), R"({"code":")" + code +
                                R"(","port":38888,"addresses":["10.77.0.1"],"validSeconds":258,"paired":false,"linkSecret":")" +
                                link + R"("})");
  // The old form, the code and the account in the clear, is not taken.
  EXPECT_EQ(status_of(curl(std::string("-X POST -H 'Content-Type: application/json' --data-raw '") + R"({"code":")" + code +
                           R"(","token":"tok-secret-3","email":"e"})" + "' " + url("/pairing/authorize"))),
            404);
  EXPECT_FALSE((*f.service->poll())["paired"].get<bool>());

  const auto accepted = attempt_here(code, "user@example.com", "tok-secret-2");
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_TRUE(accepted.body.starts_with(R"({"success":true,"message":"配对成功","receipt":")")) << accepted.body;
  for (int i = 0; i < 2; ++i) {
    polled = f.service->poll();
    ASSERT_TRUE(polled.has_value());
    EXPECT_EQ(polled->dump(), R"({"code":")" + code +
                                  R"(","port":38888,"addresses":["10.77.0.1"],"validSeconds":300,"paired":true,)"
                                  R"("token":"tok-secret-2","email":"user@example.com","linkSecret":")" +
                                  link + R"("})");
  }
  EXPECT_EQ(f.service->status()["token"], "tok-secret-2");
  EXPECT_EQ(body_of(curl(url("/pairing/info"))), R"({"paired":true,"remainingSeconds":258})");

  // 300 s exactly still counts; one more and the session is gone for peers and the TV alike.
  f.clock->advance(258s);
  EXPECT_EQ(status_of(curl(url("/pairing/info"))), 200);
  f.clock->advance(1ms);
  EXPECT_TRUE(f.service->status().is_null());
  EXPECT_EQ(f.service->poll().error(), "PAIRING_EXPIRED: 配对已过期");
  EXPECT_EQ(curl(url("/pairing/info")), "HTTP/1.1 410 Gone\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                                        "Content-Length: 15\r\nConnection: close\r\n\r\n会话已过期");
  EXPECT_EQ(curl("-X OPTIONS " + url("/x")), "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                                             "Content-Length: 15\r\nConnection: close\r\n\r\n无活动会话");
  EXPECT_EQ(f.service->poll().error(), "PAIRING_NO_SESSION: 无活动的配对会话");

  // The secrets and the tokens never reach the log.
  EXPECT_TRUE(logs.contains("配对服务已启动，端口: 38888"));
  EXPECT_TRUE(logs.contains("配对授权成功"));
  for (const auto& event : logs.events()) {
    for (const std::string& secret : {code, link, std::string("tok-secret-1"), std::string("tok-secret-2")}) {
      EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
      for (const auto& [name, value] : event.fields) {
        if (const auto* text = std::get_if<std::string>(&value)) {
          EXPECT_EQ(text->find(secret), std::string::npos) << name;
        }
      }
    }
  }
}

PAIRING_NAMESPACE_TEST(BadBodiesLeaveTheSessionAlone) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  PairingRequestLimits limits;
  limits.max_body_bytes = 1024;
  Fixture f(limits);
  auto started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string code = (*started)["code"].get<std::string>();

  std::string deep(200, '[');
  deep += std::string(200, ']');
  const std::string hello = PairingInitiator::begin(PairingSecretKind::Code, code)->hello_body();
  const Json parts = Json::parse(hello);
  const std::string session = parts["session"], share = parts["share"];
  struct Case {
    std::string target;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"/pairing/exchange", "", "无效的请求格式"},
      {"/pairing/exchange", R"({"kind":"code","session":")" + session + R"("})", "无效的请求格式"},  // no share
      {"/pairing/exchange", R"({"kind":"code","kind":"link","session":")" + session + R"(","share":")" + share + R"("})",
       "无效的请求格式"},  // twice
      {"/pairing/exchange", R"({"kind":"code","session":")" + session + R"(","share":7})", "无效的请求格式"},  // a number
      {"/pairing/exchange", hello + " x", "无效的请求格式"},                                          // trailing text
      {"/pairing/exchange", R"(["code",")" + session + R"(",")" + share + R"("])", "无效的请求格式"},  // an array
      {"/pairing/exchange", deep, "无效的请求格式"},
      {"/pairing/exchange", std::string(2000, ' ') + hello, "读取请求体失败"},  // cap
      {"/pairing/finish", "", "无效的请求格式"},
      {"/pairing/finish", R"({"exchange":"AAAAAAAAAAAAAAAAAAAAAA==","confirm":"x"})", "无效的请求格式"},
      {"/pairing/finish", deep, "无效的请求格式"},
  };
  for (const auto& c : cases) {
    const std::string reply = raw_exchange("POST " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                           std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    EXPECT_EQ(status_of(reply), 400) << c.target << " " << c.body.substr(0, 80);
    EXPECT_EQ(body_of(reply), c.answer) << c.target << " " << c.body.substr(0, 80);
  }
  // Bytes that are not UTF-8 cannot be read as text.
  const std::string latin1 = "{\"kind\":\"code\xe9\",\"session\":\"" + session + "\",\"share\":\"" + share + "\"}";
  EXPECT_EQ(body_of(raw_exchange("POST /pairing/exchange HTTP/1.1\r\nContent-Length: " +
                                 std::to_string(latin1.size()) + "\r\n\r\n" + latin1)),
            "读取请求体失败");
  // Garbage in place of a request line gets a bare 400 and changes nothing.
  EXPECT_EQ(status_of(raw_exchange("\x16\x03\x01 hello\r\n\r\n")), 400);

  auto polled = f.service->poll();
  ASSERT_TRUE(polled.has_value());
  EXPECT_FALSE((*polled)["paired"].get<bool>());
  // None of them counted as a guess: the code still takes its whole budget, and pairs.
  for (unsigned i = 0; i + 1 < pairing_wrong_codes_per_address; ++i) {
    EXPECT_EQ(attempt_here(code == "100000" ? "100001" : "100000").status, 401) << i;
  }
  EXPECT_EQ(attempt_here(code, "mail").status, 200);
  EXPECT_EQ(f.service->poll()->value("email", ""), "mail");
}

// The same request as curl() makes, sent by `peer` from its own namespace.
std::string curl_from(const test::LanPeer& peer, const std::string& arguments) {
  return peer.shell("curl -s -i --max-time 10 " + arguments + " 2>&1");
}

// Limits whose read and head time-outs outlast any test here: connections held open stay held,
// so only the server's rules for places can help another peer.
PairingRequestLimits limits_held_past_the_test() {
  PairingRequestLimits limits;
  limits.read_timeout = 20s;
  limits.head_timeout = 20s;
  return limits;
}

std::vector<std::string> peer_addresses(int first, int count) {
  std::vector<std::string> addresses;
  for (int i = 0; i < count; ++i) addresses.push_back("10.77.0." + std::to_string(first + i));
  return addresses;
}

// `each` connections from every one of `addresses`, half a request's head sent on each: places
// held as a slow or hostile neighbour holds them. Run inside the addresses' peer.
void hold_half_requests(const std::vector<std::string>& addresses, std::size_t each, std::vector<int>& held) {
  for (const auto& address : addresses) {
    for (std::size_t i = 0; i < each; ++i) {
      const int fd = connect_from(address);
      if (fd < 0) continue;
      ::send(fd, "POST /pairing/exchange HTTP/1.1\r\n", 33, MSG_NOSIGNAL);
      held.push_back(fd);
    }
  }
}

// Every one of `peer`'s addresses coming back on a new connection, half a request sent, again and
// again until this ends: the server's places always taken by neighbours that reconnect.
class ReconnectingNeighbours {
 public:
  explicit ReconnectingNeighbours(const test::LanPeer& peer)
      : thread_([this, &peer] {
          peer.run([&] {
            std::vector<int> round;
            while (!done_) {
              std::vector<int> next;
              hold_half_requests(peer.addresses(), 1, next);
              for (int fd : round) ::close(fd);
              round = std::move(next);
            }
            for (int fd : round) ::close(fd);
          });
        }) {}
  ReconnectingNeighbours(const ReconnectingNeighbours&) = delete;
  ReconnectingNeighbours& operator=(const ReconnectingNeighbours&) = delete;
  ~ReconnectingNeighbours() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Wrong codes from many addresses together spend the code, not the phone's access: a host with
// 30 addresses spends it after the code's budget; the TV's next poll shows a new code, and the
// phone pairs with it.
PAIRING_NAMESPACE_TEST(WrongCodesFromManyAddressesSpendTheCodeNotThePhonesAccess) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  auto guesser = test::LanPeer::create(peer_addresses(100, 30));
  ASSERT_TRUE(guesser) << guesser.error();
  auto phone = test::LanPeer::create("10.77.0.3");
  ASSERT_TRUE(phone) << phone.error();
  test::LogCapture logs;
  Fixture f;
  auto started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string code = (*started)["code"].get<std::string>();
  const std::string wrong = code == "100000" ? "100001" : "100000";

  // Three wrong codes and then the right one still pair (the usual typo case).
  phone->run([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt_from(phone->address(), wrong).status, 401);
    EXPECT_EQ(attempt_from(phone->address(), code).status, 200);
  });

  // A fresh session, on the same server and port; one wrong code from each of 30 addresses: the
  // budget of the code runs out after the 10th, whichever address posts them.
  f.clock->advance(301s);
  started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string second = (*started)["code"].get<std::string>();
  std::uint16_t port = (*started)["port"].get<std::uint16_t>();
  EXPECT_EQ(port, pairing_first_port);
  const std::string other = second == "100000" ? "100001" : "100000";
  std::vector<int> statuses;
  guesser->run([&] {
    for (const auto& address : guesser->addresses()) {
      statuses.push_back(attempt_from(address, other, "e", PairingSecretKind::Code, port).status);
    }
  });
  ASSERT_EQ(statuses.size(), 30u);
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], i < pairing_max_wrong_codes ? 401 : 429) << i;
  EXPECT_TRUE(logs.contains("配对码错误次数过多，该配对码已作废"));

  // The spent code pairs nobody, the phone included, and the session lives on.
  test::PairingStep refused;
  phone->run([&] { refused = attempt_from(phone->address(), second, "e", PairingSecretKind::Code, port); });
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(refused.body, R"({"success":false,"message":"配对码错误次数过多","reason":"code_spent"})");
  EXPECT_EQ(status_of(curl_from(*phone, url("/pairing/info", port))), 200);

  // The TV's poll draws the new code it shows; an address whose guess came after the code was
  // spent was not counted, and the phone pairs.
  auto polled = f.service->poll();
  ASSERT_TRUE(polled.has_value()) << polled.error();
  const std::string third = (*polled)["code"].get<std::string>();
  EXPECT_NE(third, second);
  EXPECT_FALSE((*polled)["paired"].get<bool>());
  EXPECT_TRUE(logs.contains("配对码已更换"));
  // The code shown just before pairs nobody: the exchange with it fails as a wrong code does (the
  // TV cannot tell which code a phone used, and must not).
  phone->run([&] { EXPECT_EQ(attempt_from(phone->address(), second, "e", PairingSecretKind::Code, port).status, 401); });
  const std::string again = third == "100000" ? "100001" : "100000";
  guesser->run([&] {
    EXPECT_EQ(attempt_from(guesser->addresses().back(), again, "e", PairingSecretKind::Code, port).status, 401);
  });
  test::PairingStep accepted;
  phone->run([&] { accepted = attempt_from(phone->address(), third, "phone@e", PairingSecretKind::Code, port); });
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  polled = f.service->poll();
  ASSERT_TRUE(polled.has_value());
  EXPECT_TRUE((*polled)["paired"].get<bool>());
  EXPECT_EQ((*polled)["email"], "phone@e");
  EXPECT_EQ((*polled)["code"], third);
  for (const auto& event : logs.events()) {
    for (const std::string& secret : {second, third}) EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
  }

  // A page of a foreign site, opened on the phone, is refused before it can count as a guess.
  f.clock->advance(301s);
  started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string fourth = (*started)["code"].get<std::string>();
  port = (*started)["port"].get<std::uint16_t>();
  const std::string wrong_fourth = fourth == "100000" ? "100001" : "100000";
  for (unsigned i = 0; i < pairing_max_wrong_codes + 1; ++i) {
    const auto guess = PairingInitiator::begin(PairingSecretKind::Code, wrong_fourth);
    const std::string foreign = curl_from(
        *phone, std::string("-H 'Origin: https://evil.example' -X POST -H 'Content-Type: text/plain' --data-raw '") +
                    guess->hello_body() + "' " + url("/pairing/exchange", port));
    EXPECT_EQ(status_of(foreign), 403) << foreign;
    EXPECT_EQ(foreign.find("Access-Control"), std::string::npos) << foreign;
  }
  const std::string preflight = curl_from(*phone, "-H 'Origin: https://evil.example' -X OPTIONS " + url("/pairing/exchange", port));
  EXPECT_EQ(status_of(preflight), 403);
  EXPECT_EQ(preflight.find("Access-Control"), std::string::npos) << preflight;
  phone->run([&] { EXPECT_EQ(attempt_from(phone->address(), fourth, "e", PairingSecretKind::Code, port).status, 200); });
}

// The TV's page as far as these tests need it: polls the service every `interval`, draws a new
// session when the answer says the last one is gone (by its code, never its text), and keeps the
// code it shows and the poll answer that reported the pairing.
class TvScreen {
 public:
  TvScreen(PairingService& service, const Json& started, std::chrono::milliseconds interval)
      : service_(service), interval_(interval) {
    show(started);
    thread_ = std::thread([this] { run(); });
  }
  ~TvScreen() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  std::string shown() const {
    std::lock_guard lock(mutex_);
    return codes_.back();
  }
  // Waits until a poll reported the pairing; its answer.
  std::optional<Json> wait_paired(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return paired_.has_value(); });
    return paired_;
  }
  std::vector<std::string> codes() const {
    std::lock_guard lock(mutex_);
    return codes_;
  }
  // The secrets the QR image showed, one entry per change.
  std::vector<std::string> links() const {
    std::lock_guard lock(mutex_);
    return links_;
  }
  std::vector<std::uint16_t> ports() const {
    std::lock_guard lock(mutex_);
    return ports_;
  }
  std::vector<std::string> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  void show(const Json& info) {
    std::lock_guard lock(mutex_);
    if (codes_.empty() || codes_.back() != info["code"]) codes_.push_back(info["code"]);
    if (info.contains("linkSecret") && (links_.empty() || links_.back() != info["linkSecret"])) {
      links_.push_back(info["linkSecret"]);
    }
  }
  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_ && !paired_) {
      changed_.wait_for(lock, interval_, [this] { return stop_; });
      if (stop_) break;
      lock.unlock();
      auto polled = service_.poll();
      std::optional<Json> fresh;
      if (!polled) {
        // Every answer that means the session is gone: a new session.
        if (polled.error().starts_with("PAIRING_ENDED:") || polled.error().starts_with("PAIRING_NO_SESSION:")) {
          auto started = service_.start();
          if (started) fresh = *started;
        }
      }
      lock.lock();
      if (!polled) {
        failures_.push_back(polled.error());
        if (fresh) {
          ports_.push_back((*fresh)["port"].get<std::uint16_t>());
          lock.unlock();
          show(*fresh);
          lock.lock();
        }
        continue;
      }
      if ((*polled)["paired"].get<bool>()) {
        paired_ = *polled;
        changed_.notify_all();
        break;
      }
      lock.unlock();
      show(*polled);
      lock.lock();
    }
  }

  PairingService& service_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::vector<std::string> codes_;
  std::vector<std::string> links_;
  std::vector<std::uint16_t> ports_;
  std::vector<std::string> failures_;
  std::optional<Json> paired_;
  std::thread thread_;
};

// Guessers posting wrong codes from their addresses, round after round, until stopped; the
// replies they got, by status and by address. With `threads` above one, each thread takes its own
// share of the addresses; every `link_every`-th attempt (0: none) guesses the image's secret
// instead of the code.
struct Guessers {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::map<std::string, std::map<int, unsigned>> statuses;
  std::map<int, unsigned> link_statuses;
  std::vector<std::thread> threads;

  explicit Guessers(const test::LanPeer& peer, std::size_t thread_count = 1, unsigned link_every = 0) {
    for (std::size_t share = 0; share < thread_count; ++share) {
      threads.emplace_back([this, &peer, share, thread_count, link_every] {
        peer.run([&] {
          unsigned attempts = 0;
          for (unsigned guess = 0; !stop; ++guess) {
            for (std::size_t at = share; at < peer.addresses().size() && !stop; at += thread_count) {
              const auto& address = peer.addresses()[at];
              if (link_every != 0 && ++attempts % link_every == 0) {
                const int status = attempt_from(address, *draw_link_secret(), "e", PairingSecretKind::Link).status;
                std::lock_guard lock(mutex);
                ++link_statuses[status];
                continue;
              }
              const int status = attempt_from(address, std::to_string(100000 + guess % 899999)).status;
              std::lock_guard lock(mutex);
              ++statuses[address][status];
            }
          }
        });
      });
    }
  }
  ~Guessers() { finish(); }
  void finish() {
    stop = true;
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
  unsigned count(int status) {
    std::lock_guard lock(mutex);
    unsigned total = 0;
    for (const auto& [address, by_status] : statuses) total += by_status.contains(status) ? by_status.at(status) : 0;
    return total;
  }
};

// The phone posts the code the TV shows once a second, as a user reading it off the screen
// would, until it pairs or `limit` passes; how long it took and the last reply.
std::pair<std::chrono::steady_clock::duration, test::PairingStep> phone_pairs(const test::LanPeer& phone, TvScreen& tv,
                                                                              std::chrono::seconds limit) {
  test::PairingStep reply;
  std::chrono::steady_clock::duration took{};
  phone.run([&] {
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    while (std::chrono::steady_clock::now() - start < limit) {
      reply = attempt_from(phone.address(), tv.shown(), "phone@e");
      if (reply.status == 200) break;
      next += 1s;
      std::this_thread::sleep_until(next);
    }
    took = std::chrono::steady_clock::now() - start;
  });
  return {took, reply};
}

// One neighbour posts wrong codes in a loop for the whole time: it is refused after its own few,
// and the phone, posting the code the TV shows each second, pairs well within 15 s.
PAIRING_NAMESPACE_TEST(ANeighbourGuessingInALoopDoesNotKeepThePhoneOut) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  auto neighbour = test::LanPeer::create("10.77.0.2");
  ASSERT_TRUE(neighbour) << neighbour.error();
  auto phone = test::LanPeer::create("10.77.0.3");
  ASSERT_TRUE(phone) << phone.error();
  Fixture f;
  auto started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  TvScreen tv(*f.service, *started, 2s);
  Guessers guessers(*neighbour);
  // The neighbour is at it before the phone starts.
  const auto warm = std::chrono::steady_clock::now() + 10s;
  while (guessers.count(429) == 0 && std::chrono::steady_clock::now() < warm) std::this_thread::sleep_for(5ms);

  const auto [took, reply] = phone_pairs(*phone, tv, 15s);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_LT(took, 15s);
  const auto paired = tv.wait_paired(10s);
  guessers.finish();
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ((*paired)["token"], "t");
  EXPECT_EQ((*paired)["email"], "phone@e");
  // Its budget and not one more comparison; the code never had to change.
  EXPECT_EQ(guessers.count(401), pairing_wrong_codes_per_address);
  EXPECT_GT(guessers.count(429), 0u);
  EXPECT_EQ(tv.codes().size(), 1u);
  EXPECT_TRUE(tv.failures().empty());
}

// Eighteen neighbours posting wrong codes in a loop: each address gets its budget, the code changes
// only when the code's budget was spent, a session that ended by guessing gives way to a new one
// on the same port, and the phone pairs with the code shown. Their budgets together stay below the
// screen's; more neighbours close the typed code for good
// (ThreeHundredGuessingAddressesGetABoundedNumberOfTypedCodesInAll).
PAIRING_NAMESPACE_TEST(EighteenNeighboursChangeTheCodeOnlyAsTheBudgetsSay) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  constexpr unsigned count = 18;
  static_assert(count * pairing_wrong_codes_per_address < pairing_max_typed_exchanges);
  auto neighbours = test::LanPeer::create(peer_addresses(100, count));
  ASSERT_TRUE(neighbours) << neighbours.error();
  auto phone = test::LanPeer::create("10.77.0.3");
  ASSERT_TRUE(phone) << phone.error();
  Fixture f;
  auto started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  TvScreen tv(*f.service, *started, 500ms);
  Guessers guessers(*neighbours);
  // The phone starts once the neighbours ended a first session, and goes on while they keep at it.
  const auto warm = std::chrono::steady_clock::now() + 30s;
  while (tv.codes().size() <= pairing_max_codes && std::chrono::steady_clock::now() < warm) std::this_thread::sleep_for(5ms);
  ASSERT_GT(tv.codes().size(), pairing_max_codes) << guessers.count(401) << " wrong codes compared";

  const auto [took, reply] = phone_pairs(*phone, tv, 60s);
  EXPECT_EQ(reply.status, 200) << reply.body;
  const auto paired = tv.wait_paired(10s);
  guessers.finish();
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ((*paired)["email"], "phone@e");
  // The phone paired with the code the TV showed last.
  EXPECT_EQ((*paired)["code"], tv.codes().back());

  const unsigned compared = guessers.count(401);
  std::printf("%u wrong codes compared, %zu codes shown, %zu sessions, phone paired after %lld ms\n", compared,
              tv.codes().size(), tv.ports().size() + 1,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LE(compared, count * pairing_wrong_codes_per_address);
  {
    std::lock_guard lock(guessers.mutex);
    for (const auto& [address, by_status] : guessers.statuses) {
      EXPECT_LE(by_status.contains(401) ? by_status.at(401) : 0u, pairing_wrong_codes_per_address) << address;
      EXPECT_FALSE(by_status.contains(200)) << address;
    }
  }
  // A new code only for every spent budget of the code, a new session only for every two.
  EXPECT_LE(tv.codes().size(), 1 + compared / pairing_max_wrong_codes);
  EXPECT_LE(tv.ports().size(), compared / (pairing_max_wrong_codes * pairing_max_codes));
  for (const auto port : tv.ports()) EXPECT_EQ(port, pairing_first_port);
  for (const auto& failure : tv.failures()) EXPECT_TRUE(failure.starts_with("PAIRING_ENDED:")) << failure;
}

// A session that ended by time: the TV hears so by its code, and a new session on the same port
// shows a code that pairs, for every address again; the old code is no longer taken.
PAIRING_NAMESPACE_TEST(ASessionEndedByTimeGivesWayToANewCodeThatWorks) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  Fixture f;
  auto started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string first = (*started)["code"].get<std::string>();
  // This address spends its budget in the session that then runs out of time.
  const std::string wrong = first == "100000" ? "100001" : "100000";
  for (unsigned i = 0; i < pairing_wrong_codes_per_address; ++i) EXPECT_EQ(attempt_here(wrong).status, 401);
  EXPECT_EQ(attempt_here(first).body, R"({"success":false,"message":"此设备配对码错误次数过多","reason":"address_refused"})");
  f.clock->advance(301s);
  auto polled = f.service->poll();
  ASSERT_FALSE(polled.has_value());
  EXPECT_TRUE(polled.error().starts_with("PAIRING_EXPIRED:")) << polled.error();
  EXPECT_TRUE(f.service->status().is_null());
  EXPECT_EQ(attempt_here(first).status, 410);
  // The peer's request emptied the slot: the answer is now "no session", by its code as well.
  polled = f.service->poll();
  ASSERT_FALSE(polled.has_value());
  EXPECT_TRUE(polled.error().starts_with("PAIRING_NO_SESSION:")) << polled.error();

  auto renewed = f.service->start();
  ASSERT_TRUE(renewed.has_value()) << renewed.error();
  const std::string second = (*renewed)["code"].get<std::string>();
  EXPECT_EQ((*renewed)["port"], pairing_first_port);
  EXPECT_EQ((*renewed)["validSeconds"], 300);
  polled = f.service->poll();
  ASSERT_TRUE(polled.has_value()) << polled.error();
  EXPECT_EQ((*polled)["code"], second);
  if (second != first) {
    EXPECT_EQ(attempt_here(first).status, 401);
  }
  // A session that ended by time starts the addresses afresh: the one refused before pairs.
  const auto accepted = attempt_here(second, "e2", "t2");
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  polled = f.service->poll();
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ((*polled)["token"], "t2");
}

// Neighbours with four addresses each hold every place with half-sent requests and reopen each
// connection the moment it closes; the phone still pairs, because the place waiting longest
// gives way to a new connection and a head must arrive quickly.
PAIRING_NAMESPACE_TEST(NeighboursHoldingEveryPlaceDoNotKeepThePhoneOut) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  std::vector<test::LanPeer> neighbours;
  for (int first : {10, 20, 30}) {
    auto neighbour = test::LanPeer::create(peer_addresses(first, 4));
    ASSERT_TRUE(neighbour) << neighbour.error();
    neighbours.push_back(std::move(*neighbour));
  }
  auto phone = test::LanPeer::create("10.77.0.3");
  ASSERT_TRUE(phone) << phone.error();
  Fixture f;
  auto started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string code = (*started)["code"].get<std::string>();

  // Each neighbour keeps four connections per address open, each holding the start of a request.
  const std::string half_sent = "POST /pairing/exchange HTTP/1.1\r\nHost: 10.77.0.1\r\nContent-Length: 64\r\n";
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> opened{0};
  std::vector<std::thread> attackers;
  for (const auto& neighbour : neighbours) {
    attackers.emplace_back([&, peer = &neighbour] {
      peer->run([&] {
        std::vector<std::pair<std::string, int>> held;
        for (const auto& address : peer->addresses()) {
          for (int i = 0; i < 4; ++i) held.emplace_back(address, -1);
        }
        while (!stop) {
          std::vector<pollfd> waits;
          for (auto& [address, fd] : held) {
            if (fd < 0) {
              fd = connect_from(address);
              if (fd >= 0 && ::send(fd, half_sent.data(), half_sent.size(), MSG_NOSIGNAL) > 0) ++opened;
            }
            if (fd >= 0) waits.push_back({fd, POLLIN, 0});
          }
          ::poll(waits.data(), waits.size(), 50);
          for (const auto& wait : waits) {
            if ((wait.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char byte;
            if (::recv(wait.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
            for (auto& entry : held) {
              if (entry.second == wait.fd) {
                ::close(wait.fd);
                entry.second = -1;
              }
            }
          }
        }
        for (auto& entry : held) {
          if (entry.second >= 0) ::close(entry.second);
        }
      });
    });
  }
  // The attack is on once more connections were opened than the server has places.
  const auto attack_deadline = std::chrono::steady_clock::now() + 20s;
  while (opened < 2 * PairingRequestLimits{}.max_connections && std::chrono::steady_clock::now() < attack_deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(opened.load(), 2 * PairingRequestLimits{}.max_connections);

  // The phone tries as its page does, again and again, until it is paired.
  test::PairingStep reply;
  int tries = 0;
  std::chrono::steady_clock::duration took{};
  phone->run([&] {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 30s) {
      ++tries;
      reply = attempt_from(phone->address(), code, "phone@e");
      if (reply.status == 200) break;
    }
    took = std::chrono::steady_clock::now() - start;
  });
  stop = true;
  for (auto& attacker : attackers) attacker.join();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::printf("phone paired after %lld ms in %d tries while %zu neighbour connections were opened\n",
              static_cast<long long>(millis), tries, opened.load());
  RecordProperty("pairing_ms", std::to_string(millis));
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Not a time bound: a server that keeps the phone out until the neighbours' connections time
  // out lets it in only after thousands of refused tries, however fast the machine.
  EXPECT_LE(tries, 50);
  auto polled = f.service->poll();
  ASSERT_TRUE(polled.has_value()) << polled.error();
  EXPECT_TRUE((*polled)["paired"].get<bool>());
  EXPECT_EQ((*polled)["email"], "phone@e");
}

PAIRING_NAMESPACE_TEST(IdleConnectionsFromOnePeerHoldUpNoOther) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  auto idler = test::LanPeer::create("10.77.0.2");
  ASSERT_TRUE(idler) << idler.error();
  auto phone = test::LanPeer::create("10.77.0.3");
  ASSERT_TRUE(phone) << phone.error();
  // The idle connections outlast the test: only the limits can help the phone.
  const PairingRequestLimits limits = limits_held_past_the_test();
  Fixture f(limits);
  ASSERT_TRUE(f.service->start().has_value());

  // 60 connections that never send a byte.
  std::vector<platform::TcpConnection> idle;
  idler->run([&] {
    for (int i = 0; i < 60; ++i) {
      auto connection = platform::TcpConnection::connect(namespace_address, pairing_first_port,
                                                         std::chrono::steady_clock::now() + 5s);
      ASSERT_TRUE(connection.has_value()) << connection.error().message();
      idle.push_back(std::move(*connection));
    }
  });
  ASSERT_EQ(idle.size(), 60u);

  std::string reply;
  std::chrono::steady_clock::duration took{};
  phone->run([&] {
    const auto start = std::chrono::steady_clock::now();
    reply = raw_exchange("GET /pairing/info HTTP/1.1\r\nHost: 10.77.0.1\r\n\r\n");
    took = std::chrono::steady_clock::now() - start;
  });
  EXPECT_EQ(status_of(reply), 200) << reply;
  EXPECT_LT(took, 200ms);

  // The server keeps no more than its per-peer limit of them; the others it closed at once.
  std::size_t closed = 0;
  char byte = 0;
  for (auto& connection : idle) {
    auto got = connection.read_some(&byte, 1, std::chrono::steady_clock::now() + 1s);
    if (!got || *got == 0) ++closed;
  }
  EXPECT_GE(closed, idle.size() - limits.max_connections_per_peer);
}

// 30 neighbour addresses each holding all the connections the server lets one address have, and
// guessing: the phone, an address new to the server, still gets a place and pairs within 15 s.
PAIRING_NAMESPACE_TEST(APhonePairsBesideManyNeighboursHoldingConnections) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  auto neighbours = test::LanPeer::create(peer_addresses(100, 30));
  ASSERT_TRUE(neighbours) << neighbours.error();
  auto phone = test::LanPeer::create("10.77.0.3");
  ASSERT_TRUE(phone) << phone.error();
  // The held connections outlast the test: only the places' rule helps the phone.
  const PairingRequestLimits limits = limits_held_past_the_test();
  Fixture f(limits);
  ASSERT_TRUE(f.service->start().has_value());

  std::vector<int> held;
  neighbours->run([&] {
    // A wrong code from each address (the codes' budgets run out, the TV shows new ones) ...
    for (const auto& address : neighbours->addresses()) {
      const auto reply = attempt_from(address, "000000");
      EXPECT_NE(reply.status, 200) << reply.body;
    }
    // ... then every address holds its share of places, half a request sent on each.
    hold_half_requests(neighbours->addresses(), limits.max_connections_per_peer, held);
  });
  ASSERT_GE(held.size(), limits.max_connections);
  // The TV starts the next session when guessing ended the last one, as its page does.
  if (!f.service->poll().has_value()) {
    ASSERT_TRUE(f.service->start().has_value());
  }

  // While the phone pairs, the neighbours keep coming back on new connections from every address.
  ReconnectingNeighbours churn(*neighbours);
  const auto until = std::chrono::steady_clock::now() + 15s;
  bool paired = false;
  phone->run([&] {
    while (!paired && std::chrono::steady_clock::now() < until) {
      const std::string code = f.service->status()["code"].get<std::string>();
      const auto reply = attempt_from("10.77.0.3", code, "phone@e");
      paired = reply.status == 200;
      if (!paired && reply.status != 409) {
        ADD_FAILURE() << reply.status << " " << reply.body;
      }
    }
  });
  churn.stop();
  EXPECT_TRUE(paired);
  for (int fd : held) ::close(fd);
}

// A phone whose request is still coming in when one connection of each neighbour holds every
// place, while the neighbours keep reconnecting: those that came back most give way, and the
// phone's place lasts until its request is whole and answered (it was the longest waiting once
// the neighbours had taken their turns, and was shut).
PAIRING_NAMESPACE_TEST(APhoneStillSendingKeepsItsPlaceWhileNeighboursReconnect) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  auto neighbours = test::LanPeer::create(peer_addresses(100, 20));
  ASSERT_TRUE(neighbours) << neighbours.error();
  auto phone = test::LanPeer::create("10.77.0.3");
  ASSERT_TRUE(phone) << phone.error();
  const PairingRequestLimits limits = limits_held_past_the_test();
  Fixture f(limits);
  ASSERT_TRUE(f.service->start().has_value());
  auto initiator = PairingInitiator::begin(PairingSecretKind::Code, f.service->status()["code"].get<std::string>());
  ASSERT_TRUE(initiator.has_value());
  const std::string request = test::pairing_post_request("/pairing/exchange", initiator->hello_body());

  std::vector<int> held;
  const auto neighbours_connect = [&] {
    neighbours->run([&] { hold_half_requests(neighbours->addresses(), 1, held); });
  };
  neighbours_connect();
  int phone_fd = -1;
  phone->run([&] { phone_fd = connect_from("10.77.0.3"); });
  ASSERT_GE(phone_fd, 0);
  const std::size_t half = request.size() / 2;
  ASSERT_EQ(::send(phone_fd, request.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
  for (int round = 0; round < 5; ++round) neighbours_connect();
  ASSERT_GE(held.size(), 100u);

  const std::size_t rest = request.size() - half;
  ASSERT_EQ(::send(phone_fd, request.data() + half, rest, MSG_NOSIGNAL), static_cast<ssize_t>(rest));
  std::string reply;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(phone_fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
  ::close(phone_fd);
  EXPECT_EQ(status_of(reply), 200) << "reply: " << reply;
  ASSERT_TRUE(initiator->accept(body_of(reply)).has_value()) << reply;
  std::string finished;
  phone->run([&] {
    finished = exchange_from("10.77.0.3", test::pairing_post_request("/pairing/finish", *initiator->finish_body({"t", "phone@e"})));
  });
  EXPECT_EQ(status_of(finished), 200) << finished;
  EXPECT_EQ((*f.service->poll())["email"], "phone@e");
  for (int fd : held) ::close(fd);
}

PAIRING_NAMESPACE_TEST(StartReusesAWaitingSession) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  Fixture f;
  EXPECT_EQ(f.service->poll().error(), "PAIRING_NO_SESSION: 无活动的配对会话");
  EXPECT_TRUE(f.service->status().is_null());
  auto first = f.service->start();
  ASSERT_TRUE(first.has_value()) << first.error();
  f.clock->advance(10500ms);
  auto again = f.service->start();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["code"], (*first)["code"]);
  EXPECT_EQ((*again)["port"], (*first)["port"]);
  EXPECT_EQ((*again)["validSeconds"], 290);
  // get_pairing_status answers the stored validity.
  EXPECT_EQ(f.service->status()["validSeconds"], 300);

  // Stopping keeps the session but ends the server within its wait.
  test::LogCapture logs;
  f.service->stop();
  EXPECT_TRUE(logs.wait_for("配对服务器已停止").has_value());
  EXPECT_EQ(logs.count(LogLevel::Info, "配对服务已停止"), 1u);
  EXPECT_NE(status_of(curl(url("/pairing/info"))), 200);
  f.service->stop();  // nothing runs: nothing logged
  EXPECT_EQ(logs.count(LogLevel::Info, "配对服务已停止"), 1u);
}

// A socket of `options` bound to `address`:38888 and listening, or the bind's errno.
std::expected<int, int> listen_with(const std::string& address, bool reuse_address, bool reuse_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(pairing_first_port);
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

// Whatever else holds 38888, on every address or on the TV's own, the TV says so rather than
// listening on another port that no phone looks for; and once the TV holds it, nothing else can
// take it on any address, however it sets its socket.
PAIRING_NAMESPACE_TEST(ATakenPortIsReportedAndAHeldOneCannotBeShared) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  test::LogCapture logs;
  for (const std::string holder : {"0.0.0.0", namespace_address, "127.0.0.1"}) {
    const auto taken = listen_with(holder, true, true);
    ASSERT_TRUE(taken.has_value()) << holder;
    Fixture f;
    const auto started = f.service->start();
    ASSERT_FALSE(started.has_value()) << holder;
    EXPECT_EQ(started.error(), "PAIRING_NO_PORT: 端口 38888 已被其他程序占用，无法开始配对") << holder;
    EXPECT_EQ(f.service->poll().error(), "PAIRING_NO_SESSION: 无活动的配对会话");
    // Nothing listens on the next port either.
    EXPECT_EQ(raw_exchange("GET /pairing/info HTTP/1.1\r\n\r\n", pairing_first_port + 1), "connect failed") << holder;
    ::close(*taken);
  }
  EXPECT_TRUE(logs.contains("配对端口 38888 已被占用"));

  Fixture f;
  const auto started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ((*started)["port"], pairing_first_port);
  for (const std::string address : {"0.0.0.0", namespace_address, "127.0.0.1"}) {
    for (const auto& [reuse_address, reuse_port] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
      const auto second = listen_with(address, reuse_address, reuse_port);
      EXPECT_FALSE(second.has_value()) << address << " " << reuse_address << reuse_port;
      if (second) ::close(*second);
    }
  }
  EXPECT_EQ(status_of(raw_exchange("GET /pairing/info HTTP/1.1\r\n\r\n")), 200);
}

// Leaving the pairing screen and opening it again at once finds 38888 free: stopping closes the
// listening socket before it returns, and the old server's connections do not hold the port.
PAIRING_NAMESPACE_TEST(StopThenStartTakes38888Again) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  Fixture f;
  for (int round = 0; round < 5; ++round) {
    auto started = f.service->start();
    ASSERT_TRUE(started.has_value()) << round << ": " << started.error();
    EXPECT_EQ((*started)["port"], pairing_first_port) << round;
    const std::string code = (*started)["code"].get<std::string>();
    // A peer in the middle of a request, and one that just paired, while the TV stops.
    auto idle = platform::TcpConnection::connect(namespace_address, pairing_first_port, std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(idle.has_value());
    ASSERT_TRUE(idle->write_all("GET /pairing/info HTTP/1.1\r\n", std::chrono::steady_clock::now() + 2s));
    if (round % 2 == 1) {
      EXPECT_EQ(attempt_here(code).status, 200);
    }
    f.service->stop();
    EXPECT_EQ(raw_exchange("GET /pairing/info HTTP/1.1\r\n\r\n"), "connect failed") << round;
  }
  auto started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ((*started)["port"], pairing_first_port);
  EXPECT_EQ(attempt_here((*started)["code"].get<std::string>(), "again@e").status, 200);
}

PAIRING_NAMESPACE_TEST(AStalledPeerHoldsNothing) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  PairingRequestLimits limits;
  limits.read_timeout = 3s;
  Fixture f(limits);
  auto started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string code = (*started)["code"].get<std::string>();

  // A peer that announces a body and never sends it.
  auto stalled = platform::TcpConnection::connect(namespace_address, pairing_first_port,
                                                  std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(stalled.has_value());
  ASSERT_TRUE(stalled->write_all("POST /pairing/exchange HTTP/1.1\r\nContent-Length: 100\r\n\r\n{",
                                 std::chrono::steady_clock::now() + 5s));
  // Not a wait for a result: it lets the server get into the stalled request before the TV polls.
  std::this_thread::sleep_for(100ms);
  // The TV's commands answer while the server waits for that body (well before its 3 s limit).
  auto poll = std::async(std::launch::async, [&] { return f.service->poll(); });
  ASSERT_EQ(poll.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(poll.get().has_value());
  // The stalled request ends at its time limit, and the next peer pairs.
  const auto accepted = attempt_here(code);
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  std::string reply;
  char buffer[256];
  for (;;) {
    auto got = stalled->read_some(buffer, sizeof buffer, std::chrono::steady_clock::now() + 5s);
    if (!got || *got == 0) break;
    reply.append(buffer, *got);
  }
  EXPECT_EQ(body_of(reply), "读取请求体失败");
}

PAIRING_NAMESPACE_TEST(ScanFindsAWaitingTv) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  test::LogCapture logs;
  // Nothing waits for pairing: every host of 10.77.0.0/24 is probed and the answer is none.
  EXPECT_EQ(collect_scan_subnets(*adapter_source()), std::vector<std::string>{"10.77.0"});
  EXPECT_FALSE(scan_for_tv(*adapter_source(), 100ms).has_value());
  EXPECT_TRUE(logs.contains(R"(扫描网段: ["10.77.0"])"));
  EXPECT_FALSE(logs.contains("HTTP 扫描发现 TV"));
  {
    // A TV that cannot take 38888 listens nowhere else, so no scan finds it somewhere else.
    auto blocker = platform::TcpListener::listen("0.0.0.0", pairing_first_port);
    ASSERT_TRUE(blocker.has_value());
    Fixture later;
    EXPECT_FALSE(later.service->start().has_value());
    EXPECT_FALSE(scan_for_tv(*adapter_source(), 100ms).has_value());
  }
  logs.clear();

  Fixture f;
  ASSERT_TRUE(f.service->start().has_value());
  const auto found = scan_for_tv(*adapter_source(), 200ms);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ip, namespace_address);
  EXPECT_EQ(found->port, pairing_first_port);
  EXPECT_EQ(discovered_tv_json(found).dump(), R"({"ip":"10.77.0.1","port":38888})");
  EXPECT_TRUE(logs.contains("HTTP 扫描发现 TV: 10.77.0.1:38888"));

  // The same through the commands the pages call.
  logs.clear();
  f.service->stop();
  ASSERT_TRUE(logs.wait_for("配对服务器已停止").has_value());  // its port is free again
  Dispatcher dispatcher(std::make_shared<AppState>());
  auto started = dispatcher.invoke_and_wait("start_pairing_service", Json::object());
  ASSERT_TRUE(started && started->ok) << (started ? started->text : "");
  auto scanned = dispatcher.invoke_and_wait("scan_for_tv", Json::parse(R"({"timeoutMs":200})"));
  ASSERT_TRUE(scanned && scanned->ok);
  EXPECT_EQ(Json::parse(started->text)["port"], pairing_first_port);
  EXPECT_EQ(scanned->text, R"({"ip":"10.77.0.1","port":38888})");
  // The phone's pairing through its command: the typed code, then (a new session) the image's
  // secret; the TV's poll hands out what the phone sent.
  const Json session = Json::parse(started->text);
  const auto pair = [&](const std::string& kind, const std::string& secret, const std::string& email) {
    Json args = {{"ip", "10.77.0.1"}, {"port", 38888}, {"kind", kind}, {"secret", secret}, {"token", "tok-" + kind}, {"email", email}};
    auto answer = dispatcher.invoke_and_wait("pair_with_tv", args);
    EXPECT_TRUE(answer && answer->ok);
    return answer ? answer->text : std::string();
  };
  EXPECT_EQ(pair("code", session["code"] == "999999" ? "100000" : "999999", "x@e"), R"({"success":false,"reason":"not_confirmed"})");
  EXPECT_EQ(pair("code", session["code"], "code@e"), R"({"success":true})");
  auto polled = dispatcher.invoke_and_wait("poll_pairing_result", Json::object());
  ASSERT_TRUE(polled && polled->ok);
  EXPECT_EQ(Json::parse(polled->text)["email"], "code@e");
  started = dispatcher.invoke_and_wait("start_pairing_service", Json::object());
  ASSERT_TRUE(started && started->ok);
  EXPECT_EQ(pair("link", session["linkSecret"], "old@e"), R"({"success":false,"reason":"not_confirmed"})");
  EXPECT_EQ(pair("link", Json::parse(started->text)["linkSecret"], "link@e"), R"({"success":true})");
  polled = dispatcher.invoke_and_wait("poll_pairing_result", Json::object());
  ASSERT_TRUE(polled && polled->ok);
  EXPECT_EQ(Json::parse(polled->text)["token"], "tok-link");
  // An image whose address this phone cannot reach (here: a port nothing listens on) pairs where
  // the scan found the TV.
  started = dispatcher.invoke_and_wait("start_pairing_service", Json::object());
  ASSERT_TRUE(started && started->ok);
  Json args = {{"ip", "10.77.0.1"},    {"port", 9},           {"kind", "link"},     {"secret", Json::parse(started->text)["linkSecret"]},
               {"token", "tok-found"}, {"email", "found@e"}, {"foundIp", "10.77.0.1"}, {"foundPort", 38888}};
  auto answer = dispatcher.invoke_and_wait("pair_with_tv", args);
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->text, R"({"success":true})");
  polled = dispatcher.invoke_and_wait("poll_pairing_result", Json::object());
  ASSERT_TRUE(polled && polled->ok);
  EXPECT_EQ(Json::parse(polled->text)["email"], "found@e");
  EXPECT_EQ(dispatcher.invoke_and_wait("stop_pairing_service", Json::object())->text, "null");
}

// A device on the LAN that pretends to be a TV on 38888: it answers the scan's probe as a pairing
// server does, and keeps every byte phones send it. `guess`: a code it runs the exchange with, as
// the best a fake can do; none: it answers every post with success, as a fake that takes any code.
class FakeTv {
 public:
  FakeTv(const test::LanPeer& peer, std::optional<std::string> guess) : guess_(std::move(guess)) {
    peer.run([&] {
      auto listener = platform::TcpListener::listen("0.0.0.0", pairing_first_port);
      ASSERT_TRUE(listener.has_value()) << listener.error().message();
      listener_.emplace(std::move(*listener));
    });
    if (listener_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeTv() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  void serve() {
    while (!stop_) {
      auto accepted = listener_->accept(50ms);
      if (!accepted || !*accepted) continue;
      auto& connection = **accepted;
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      std::string request;
      char buffer[4096];
      // The head, then as much body as it announces.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto got = connection.read_some(buffer, sizeof buffer, deadline);
        if (!got || *got == 0) break;
        request.append(buffer, *got);
      }
      const auto head_end = request.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const auto length_at = request.find("Content-Length: ");
      const std::size_t length = length_at < head_end ? std::stoul(request.substr(length_at + 16)) : 0;
      while (request.size() < head_end + 4 + length) {
        auto got = connection.read_some(buffer, sizeof buffer, deadline);
        if (!got || *got == 0) break;
        request.append(buffer, *got);
      }
      std::string body = "{\"success\":true,\"message\":\"配对成功\"}";
      {
        std::lock_guard lock(mutex_);
        received_ += request;
        if (request.starts_with("POST ")) ++posts_;
      }
      if (request.starts_with("GET /pairing/info")) {
        body = R"({"paired":false,"remainingSeconds":300})";
      } else if (guess_ && request.starts_with("POST /pairing/exchange")) {
        const auto hello = parse_pairing_hello(request.substr(head_end + 4));
        const auto answer = hello ? answer_pairing_hello(*hello, *guess_)
                                  : std::nullopt;
        if (answer) body = answer->body;
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)connection.write_all(reply, std::chrono::steady_clock::now() + 2s);
    }
  }

  std::optional<std::string> guess_;
  std::optional<platform::TcpListener> listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string received_;
  std::size_t posts_ = 0;
};

// A fake TV that the phone reaches (the one that answered its scan first, or the only one on
// 38888): whether it takes any code or runs the exchange with a guess, it receives the phone's
// hello and nothing else, so neither the code nor the account; the phone then pairs with the
// real TV.
PAIRING_NAMESPACE_TEST(AFakeTvGetsNeitherTheCodeNorTheAccount) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  auto fake_host = test::LanPeer::create("10.77.0.2");
  ASSERT_TRUE(fake_host) << fake_host.error();
  // The phone is this namespace (10.77.0.1, beside the TV), the one host that reaches both.
  Fixture f;
  auto started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string code = (*started)["code"].get<std::string>();
  const std::string link = (*started)["linkSecret"].get<std::string>();
  const PairingAccount account{"sub-token-Q9x7Kd", "owner@example.com"};
  const std::string wrong = code == "123456" ? "654321" : "123456";

  for (const auto& guess : {std::optional<std::string>{}, std::optional<std::string>{wrong}}) {
    FakeTv fake(*fake_host, guess);
    // The scan sees two pairing servers; the phone meets the fake first.
    const auto found = scan_for_tv(*adapter_source(), 200ms);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->ip == "10.77.0.2" || found->ip == namespace_address) << found->ip;
    for (const auto& [kind, secret] : {std::pair{PairingSecretKind::Code, code}, std::pair{PairingSecretKind::Link, link}}) {
      EXPECT_EQ(pair_with_tv({"10.77.0.2", pairing_first_port}, kind, secret, account), PhonePairingResult::NotConfirmed)
          << guess.value_or("any code");
    }
    const std::string received = fake.received();
    EXPECT_EQ(fake.posts(), 2u) << received;  // one hello per attempt, no finish
    EXPECT_EQ(received.find("/pairing/finish"), std::string::npos) << received;
    for (const std::string& hidden : {code, link, account.token, account.email}) {
      EXPECT_EQ(received.find(hidden), std::string::npos) << hidden << " in " << received;
    }
    EXPECT_FALSE((*f.service->poll())["paired"].get<bool>());
  }

  EXPECT_EQ(pair_with_tv({namespace_address, pairing_first_port}, PairingSecretKind::Code, code, account),
            PhonePairingResult::Paired);
  const auto polled = f.service->poll();
  ASSERT_TRUE(polled.has_value());
  EXPECT_TRUE((*polled)["paired"].get<bool>());
  EXPECT_EQ((*polled)["token"], account.token);
  EXPECT_EQ((*polled)["email"], account.email);
}

// A phone on a network of its own (a guest network, or behind a home router) reaches the TV only
// through a port forward on the router: its scan finds the TV at the router's address (the
// forward keeps the pairing port, the one port a scan looks at), and the TV
// sees the router's address, not the phone's. The code the TV shows pairs with what the scan
// found; the QR image names the TV's own address, which that phone cannot reach, and pairs through
// where the scan found the TV, as both do for a phone on the TV's network dialling it straight.
PAIRING_NAMESPACE_TEST(APhoneBehindAPortForwardPairsByCodeAndByImage) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  auto router = test::LanPeer::create("10.77.0.9");
  ASSERT_TRUE(router) << router.error();
  auto guest = test::LanPeer::behind(*router, "10.78.0.2", "10.78.0.1");
  ASSERT_TRUE(guest) << guest.error();
  auto neighbour = test::LanPeer::create("10.77.0.5");
  ASSERT_TRUE(neighbour) << neighbour.error();
  auto forward = test::PortForward::start(*router, "10.78.0.1", pairing_first_port, namespace_address, pairing_first_port);
  ASSERT_TRUE(forward) << forward.error();
  // The guest has no way to the TV but the forward.
  guest->run([] { EXPECT_FALSE(platform::TcpConnection::connect(namespace_address, pairing_first_port, std::chrono::steady_clock::now() + 1s)); });
  Fixture f;
  struct Route {
    const char* what;
    const test::LanPeer& phone;
    const char* found_at;   // where the phone's scan finds the TV
    std::size_t forwarded;  // connections of one pairing through the forward: the hello and the finish
  };
  const Route routes[] = {{"through the port forward", *guest, "10.78.0.1", 2}, {"dialled straight", *neighbour, namespace_address, 0}};
  for (const auto& route : routes) {
    for (const auto kind : {PairingSecretKind::Code, PairingSecretKind::Link}) {
      const std::string what = std::string(route.what) + ", " + std::string(pairing_secret_kind_name(kind));
      // A session of its own for each pairing: the last one is paired, so the start draws anew.
      auto started = f.service->start();
      ASSERT_TRUE(started.has_value()) << started.error();
      const std::string secret = (*started)[kind == PairingSecretKind::Code ? "code" : "linkSecret"].get<std::string>();
      // What the TV's QR image names, as its page writes the link.
      const TvAddress image{(*started)["addresses"][0].get<std::string>(), (*started)["port"].get<std::uint16_t>()};
      const PairingAccount account{"tok-" + what, std::string(pairing_secret_kind_name(kind)) + "@phone"};
      std::size_t before = 0;
      PhonePairingResult result{};
      route.phone.run([&] {
        // The scan's probe finds the TV there. (The scan itself sends its probes from the shared
        // pool's threads, which stay in the namespace of the thread that started them.)
        const TvAddress scanned{route.found_at, pairing_first_port};
        EXPECT_TRUE(probe_tv(scanned.ip, scanned.port, 2s)) << what;
        before = (*forward)->passed();
        result = kind == PairingSecretKind::Code ? pair_with_tv(scanned, kind, secret, account)
                                                 : pair_by_image(image, scanned, secret, account);
      });
      EXPECT_EQ(phone_pairing_reason(result), "paired") << what;
      const auto polled = f.service->poll();
      ASSERT_TRUE(polled.has_value()) << polled.error();
      EXPECT_TRUE((*polled)["paired"].get<bool>()) << what;
      EXPECT_EQ(polled->value("token", ""), account.token) << what;
      EXPECT_EQ(polled->value("email", ""), account.email) << what;
      EXPECT_EQ((*forward)->passed() - before, route.forwarded) << what;
    }
  }
  // What the image names is out of the guest's reach: by it alone the image does not pair there.
  auto started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  PhonePairingResult alone{};
  guest->run([&] {
    alone = pair_by_image({(*started)["addresses"][0].get<std::string>(), pairing_first_port}, std::nullopt,
                          (*started)["linkSecret"].get<std::string>(), {"t", "e"}, {.step_timeout = 1s, .give_up = 1s});
  });
  EXPECT_EQ(phone_pairing_reason(alone), "unreachable");
}

// The first finish that pairs a session ends its exchanges: whoever else holds the code or the
// image's secret (a second phone, a neighbour who read the screen) cannot replace the account the
// TV reads at its next poll, neither with an exchange begun before the pairing nor with a new one,
// and the phone that paired cannot either by finishing again.
PAIRING_NAMESPACE_TEST(AfterAPhonePairedNoOtherFinishChangesWhatTheTvReads) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  auto first_phone = test::LanPeer::create("10.77.0.5");
  ASSERT_TRUE(first_phone) << first_phone.error();
  Fixture f;
  // One step of an exchange from wherever the calling thread is (the second phone: this namespace).
  const auto post = [](std::string_view target, const std::string& body) {
    const std::string reply = raw_exchange(test::pairing_post_request(target, body));
    return test::PairingStep{status_of(reply), body_of(reply)};
  };
  const auto hello = [&](PairingSecretKind kind, const std::string& secret) {
    auto initiator = PairingInitiator::begin(kind, secret);
    EXPECT_TRUE(initiator.has_value());
    const auto answer = post("/pairing/exchange", initiator->hello_body());
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(initiator->accept(answer.body).has_value());
    return std::move(*initiator);
  };
  const PairingAccount first{"tok-first", "first@phone"};
  const PairingAccount second{"tok-second", "second@phone"};
  for (const auto kind : {PairingSecretKind::Code, PairingSecretKind::Link}) {
    for (const bool polled_between : {false, true}) {
      const std::string what = std::string(pairing_secret_kind_name(kind)) + (polled_between ? ", polled between" : ", not polled");
      auto started = f.service->start();
      ASSERT_TRUE(started.has_value()) << started.error();
      const std::string code = (*started)["code"].get<std::string>();
      const std::string link = (*started)["linkSecret"].get<std::string>();
      // The second phone begins with both secrets before the first one pairs.
      auto early_code = hello(PairingSecretKind::Code, code);
      auto early_link = hello(PairingSecretKind::Link, link);

      std::optional<PairingInitiator> paired_one;
      std::string paired_finish;
      first_phone->run([&] {
        paired_one = hello(kind, kind == PairingSecretKind::Code ? code : link);
        paired_finish = *paired_one->finish_body(first);
        const auto finished = post("/pairing/finish", paired_finish);
        EXPECT_EQ(finished.status, 200) << what << finished.body;
        EXPECT_TRUE(paired_one->receipt_valid(finished.body)) << what;
      });
      const auto reads = [&](const char* when) {
        const auto polled = f.service->poll();
        ASSERT_TRUE(polled.has_value()) << polled.error();
        EXPECT_TRUE((*polled)["paired"].get<bool>()) << what << when;
        EXPECT_EQ(polled->value("token", ""), first.token) << what << when;
        EXPECT_EQ(polled->value("email", ""), first.email) << what << when;
      };
      if (polled_between) reads(" before the second phone");

      const std::string refused = R"({"success":false,"message":"电视已完成配对","reason":"already_paired"})";
      for (auto* early : {&early_code, &early_link}) {
        const auto finished = post("/pairing/finish", *early->finish_body(second));
        EXPECT_EQ(finished.status, 409) << what;
        EXPECT_EQ(finished.body, refused) << what;
      }
      for (const auto again : {PairingSecretKind::Code, PairingSecretKind::Link}) {
        auto late = PairingInitiator::begin(again, again == PairingSecretKind::Code ? code : link);
        const auto answer = post("/pairing/exchange", late->hello_body());
        EXPECT_EQ(answer.status, 409) << what;
        EXPECT_EQ(answer.body, refused) << what;
        EXPECT_EQ(phone_pairing_reason(pair_with_tv({namespace_address, pairing_first_port}, again,
                                                    again == PairingSecretKind::Code ? code : link, second)),
                  "session_gone")
            << what;
      }
      // The phone that paired, finishing again (its answer lost), gets its receipt; resealing
      // another account under its exchange changes nothing either.
      first_phone->run([&] {
        for (const std::string& body : {paired_finish, *paired_one->finish_body(second)}) {
          const auto finished = post("/pairing/finish", body);
          EXPECT_EQ(finished.status, 200) << what << finished.body;
          EXPECT_TRUE(paired_one->receipt_valid(finished.body)) << what;
        }
      });
      reads(" after the second phone");
    }
  }
}

// 250 neighbour addresses guess the typed code without pause (a few of their attempts guess the
// image's secret instead), ending session after session as the budgets say. A phone that scanned
// the TV's QR image pairs beside them within 15 s: its secret is no guess, no budget spends it,
// and the sessions the guessers end hand it on.
PAIRING_NAMESPACE_TEST(APhoneScanningTheImagePairsBeside250GuessingAddresses) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  auto neighbours = test::LanPeer::create(peer_addresses(4, 250));
  ASSERT_TRUE(neighbours) << neighbours.error();
  auto phone = test::LanPeer::create("10.77.0.3");
  ASSERT_TRUE(phone) << phone.error();
  Fixture f;
  auto started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  TvScreen tv(*f.service, *started, 2s);
  Guessers guessers(*neighbours, 8, 4);
  // Besides, every address keeps coming back with a connection that sends half a request, so
  // the server's places are always taken.
  ReconnectingNeighbours churn(*neighbours);
  // The phone starts once the guessers have ended a session of the typed code.
  const auto warm = std::chrono::steady_clock::now() + 30s;
  while (tv.ports().empty() && std::chrono::steady_clock::now() < warm) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(tv.ports().empty()) << guessers.count(401) << " wrong codes compared";

  // What the phone read from the image: the TV's address, its port and the secret shown now.
  const std::string secret = tv.links().back();
  PhonePairingResult result{};
  std::chrono::steady_clock::duration took{};
  phone->run([&] {
    const auto start = std::chrono::steady_clock::now();
    result = pair_with_tv({namespace_address, pairing_first_port}, PairingSecretKind::Link, secret,
                          {"sub-token-image", "phone@e"});
    took = std::chrono::steady_clock::now() - start;
  });
  const auto paired = tv.wait_paired(10s);
  guessers.finish();
  churn.stop();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::printf("phone paired through the image after %lld ms; %u wrong codes compared, %zu codes shown, %zu sessions\n",
              static_cast<long long>(millis), guessers.count(401), tv.codes().size(), tv.ports().size() + 1);
  EXPECT_EQ(result, PhonePairingResult::Paired);
  EXPECT_LT(took, 15s);
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ((*paired)["token"], "sub-token-image");
  EXPECT_EQ((*paired)["email"], "phone@e");
  // The image kept its secret through every session the guessers ended.
  EXPECT_EQ(tv.links().size(), 1u);
  // Nobody else paired, by the code or by the image.
  EXPECT_EQ(guessers.count(200), 0u);
  {
    std::lock_guard lock(guessers.mutex);
    EXPECT_FALSE(guessers.link_statuses.contains(200));
    EXPECT_GT(guessers.link_statuses[401], 0u);
  }
  EXPECT_GT(guessers.count(429), 0u);
}

// `count` addresses of the loopback network from 127.0.1.1 on, each one another peer to the TV.
std::vector<std::string> loopback_addresses(int count) {
  std::vector<std::string> addresses;
  for (int i = 0; i < count; ++i) addresses.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
  return addresses;
}

// The reason member of a refusal ("" for none).
std::string reason_of(const test::PairingStep& reply) {
  const auto parsed = Json::parse(reply.body, nullptr, false);
  return parsed.is_object() ? parsed.value("reason", "") : "";
}

// More addresses than the TV keeps by address guess the typed code for a minute of the TV's clock,
// while the TV polls every 2 s and draws a new session whenever guessing ends one: the screen
// answers pairing_max_typed_exchanges typed codes in all and then none, the right one included,
// also in the session it draws once the last one ran out of time; its polls say so, and a phone
// scanning the image pairs at once. Leaving the screen and coming back opens the typed code again.
PAIRING_NAMESPACE_TEST(ThreeHundredGuessingAddressesGetABoundedNumberOfTypedCodesInAll) {
  if (!test::inside_test_namespace()) GTEST_SKIP() << "runs inside the namespace PairingInNamespace creates";
  const auto guessers = loopback_addresses(300);
  ASSERT_GT(guessers.size(), pairing_guess_table_size);
  test::LogCapture logs;
  Fixture f;
  auto started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  Json shown = *started;
  unsigned sessions_ended = 0;
  // What the TV's page does on each poll: a session that guessing ended gives way to a new one.
  const auto tv_polls = [&] {
    auto polled = f.service->poll();
    if (!polled && polled.error().starts_with("PAIRING_ENDED:")) {
      ++sessions_ended;
      polled = f.service->start();
    }
    ASSERT_TRUE(polled.has_value()) << polled.error();
    shown = *polled;
  };

  unsigned answered = 0;  // typed-code exchanges the TV answered: each one a guess tested
  std::map<std::string, unsigned> refusals;
  std::optional<int> closed_at;
  unsigned not_refused_once_closed = 0;
  for (int tick = 0; tick < 30; ++tick) {
    const std::string code = shown["code"].get<std::string>();
    const std::string wrong = code == "100000" ? "100001" : "100000";
    for (const auto& address : guessers) {
      const auto reply = attempt_from(address, wrong);
      ASSERT_NE(reply.status, 200) << address;
      ASSERT_NE(reply.status, 0) << address << " reached no TV";
      if (reply.status == 401) {
        ++answered;
      } else {
        ++refusals[std::to_string(reply.status) + " " + reason_of(reply)];
      }
      if (closed_at && (reply.status != 429 || reason_of(reply) != "code_closed")) ++not_refused_once_closed;
    }
    tv_polls();
    if (!closed_at && shown.value("codeClosed", false)) closed_at = tick;
    f.clock->advance(2s);
  }
  std::printf("%u typed codes answered, %u sessions ended by guessing, closed after poll %d\n", answered, sessions_ended,
              closed_at.value_or(-1));
  EXPECT_EQ(answered, pairing_max_typed_exchanges);
  ASSERT_TRUE(closed_at.has_value());
  EXPECT_GT(sessions_ended, 0u);
  EXPECT_EQ(not_refused_once_closed, 0u);
  EXPECT_GT(refusals["429 code_closed"], 0u);
  EXPECT_TRUE(logs.contains("配对码错误次数过多，此配对画面不再接受配对码，二维码仍可配对"));
  // An address that never guessed, with the code the TV shows, is refused too.
  const auto closed = attempt_here(shown["code"].get<std::string>());
  EXPECT_EQ(closed.status, 429);
  EXPECT_EQ(closed.body, R"({"success":false,"message":"配对码已停用，请扫描二维码配对","reason":"code_closed"})");

  // The session runs out of time; the screen's "try again" draws a new one, still closed.
  f.clock->advance(301s);
  auto polled = f.service->poll();
  ASSERT_FALSE(polled.has_value());
  EXPECT_TRUE(polled.error().starts_with("PAIRING_EXPIRED:")) << polled.error();
  started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->value("codeClosed", false), true) << started->dump();
  EXPECT_EQ(f.service->status().value("codeClosed", false), true);
  EXPECT_EQ(reason_of(attempt_here((*started)["code"].get<std::string>())), "code_closed");
  EXPECT_EQ(reason_of(attempt_from(guessers.front(), (*started)["code"].get<std::string>())), "code_closed");

  // The phone scanning the image shown now pairs at once.
  EXPECT_EQ(phone_pairing_reason(pair_with_tv({namespace_address, pairing_first_port}, PairingSecretKind::Link,
                                              (*started)["linkSecret"].get<std::string>(), {"tok-image", "image@phone"})),
            "paired");
  polled = f.service->poll();
  ASSERT_TRUE(polled.has_value()) << polled.error();
  EXPECT_EQ(polled->value("email", ""), "image@phone");

  // Leaving the screen stops the server; shown again, it takes typed codes again.
  logs.clear();
  f.service->stop();
  ASSERT_TRUE(logs.wait_for("配对服务器已停止").has_value());
  started = f.service->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_FALSE(started->contains("codeClosed")) << started->dump();
  EXPECT_EQ(attempt_from(guessers.front(), (*started)["code"].get<std::string>(), "typed@phone").status, 200);
}

}  // namespace
}  // namespace pelio
