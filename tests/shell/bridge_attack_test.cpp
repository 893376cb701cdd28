// The loopback bridge as another local account attacks it: bodies it must refuse without
// reading them, and slow connections that must not take the places the token holder needs.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include "kit/child_process.h"
#include "kit/core_double_process.h"
#include "lib/dispatcher.h"
#include "shell/bridge_fixture.h"
#include "shell/bridge_server.h"
#include "state/app_state.h"
#include "utils/app_handle.h"

namespace pelio {
namespace bridge_attack {
namespace {

using namespace std::chrono_literals;
using test::connect_to;
using test::read_until_closed;

constexpr const char* token = "attack-test-token";

// The resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The most this process has held at once since the mark was reset.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// `plain_bytes` zero bytes deflated (no wrapper), made piece by piece: a gigabyte shrinks to
// about a megabyte.
std::string deflated_zeros(std::size_t plain_bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::string zeros(1024 * 1024, '\0');
  std::string out;
  char buffer[64 * 1024];
  std::size_t left = plain_bytes;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t piece = std::min(left, zeros.size());
    left -= piece;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(piece);
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  return out;
}

void append_u32(std::string& out, std::uint32_t value, bool big_endian) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (big_endian ? 24 - 8 * i : 8 * i)) & 0xff);
}

// The deflated zeros of deflated_zeros in the gzip form and in the zlib form (what HTTP calls
// "deflate"), with the check values of `plain_bytes` zero bytes.
std::pair<std::string, std::string> zero_bombs(std::size_t plain_bytes) {
  const std::string raw = deflated_zeros(plain_bytes);
  const std::string zeros(1024 * 1024, '\0');
  uLong crc = crc32(0, nullptr, 0);
  uLong adler = adler32(0, nullptr, 0);
  for (std::size_t done = 0; done < plain_bytes; done += zeros.size()) {
    const auto piece = static_cast<uInt>(std::min(zeros.size(), plain_bytes - done));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), piece);
    adler = adler32(adler, reinterpret_cast<const Bytef*>(zeros.data()), piece);
  }
  std::string gzip("\x1f\x8b\x08\0\0\0\0\0\x02\xff", 10);
  gzip += raw;
  append_u32(gzip, static_cast<std::uint32_t>(crc), false);
  append_u32(gzip, static_cast<std::uint32_t>(plain_bytes), false);
  std::string zlib("\x78\xda", 2);
  zlib += raw;
  append_u32(zlib, static_cast<std::uint32_t>(adler), true);
  return {gzip, zlib};
}

// `text` in the gzip form.
std::string gzipped(const std::string& text) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}

// Sends `head` and then up to `body_bytes` of body for as long as the bridge takes it; answers
// what the bridge replied (empty when nothing) and how much of the body went out.
std::pair<std::string, std::size_t> post_large(int port, const std::string& head, std::size_t body_bytes) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string chunk(64 * 1024, '[');
  std::size_t sent = 0;
  while (sent < body_bytes) {
    pollfd entry{fd, POLLOUT | POLLIN, 0};
    if (::poll(&entry, 1, 10000) <= 0) break;
    if ((entry.revents & POLLIN) != 0) break;  // the bridge answered: stop sending
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), body_bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return {read_until_closed(fd, 5000), sent};
}

// Sends `head` and `body` whole and answers everything the bridge sends back until it closes.
std::string exchange(int port, const std::string& head, std::string_view body) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  std::string_view rest = head;
  for (int part = 0; part < 2; ++part, rest = body) {
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return read_until_closed(fd, 60000);
}

class BridgeAttackTest : public test::BridgeFixture {
 protected:
  BridgeAttackTest() : BridgeFixture(token) {}

  std::string head(const std::string& method, const std::string& path, const std::string& extra) const {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + extra + "\r\n";
  }

  // The token holder's call, answered within `wait` or not at all (status 0).
  int token_call(std::chrono::seconds wait) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(wait);
    client.set_read_timeout(wait);
    client.set_write_timeout(wait);
    auto result = client.Post("/__bridge/invoke", {{"X-Pelio-Token", token}}, R"({"cmd":"get_version"})", "application/json");
    return result ? result->status : 0;
  }

};

TEST_F(BridgeAttackTest, ABodyWithoutTheTokenIsRefusedUnread) {
  constexpr std::size_t body = 512ull * 1024 * 1024;
  const std::size_t before = resident_bytes();
  const auto [reply, sent] =
      post_large(port_, head("POST", "/__bridge/invoke", "Content-Type: application/json\r\nContent-Length: " + std::to_string(body) + "\r\n"), body);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 403");
  EXPECT_LT(sent, 64ull * 1024 * 1024);  // it stopped taking the body long before its end
  EXPECT_LT(resident_bytes(), before + 64ull * 1024 * 1024);
  EXPECT_EQ(token_call(3s), 200);  // and it still serves the token holder
}

TEST_F(BridgeAttackTest, BodiesPastTheRouteBoundAreRefusedFromTheirHeads) {
  const std::string with_token = std::string("X-Pelio-Token: ") + token + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"invoke past its bound",
       head("POST", "/__bridge/invoke", with_token + "Content-Length: " + std::to_string(bridge_invoke_body_limit + 1) + "\r\n"), "413"},
      {"a body on a page route", head("GET", "/", with_token + "Content-Length: 10\r\n"), "413"},
      {"a chunked body on the event stream", head("GET", "/__bridge/events", with_token + "Transfer-Encoding: chunked\r\n"), "413"},
      {"a wrong token with a large body", head("POST", "/__bridge/invoke", "X-Pelio-Token: nope\r\nContent-Length: 99999999999\r\n"), "403"},
      {"a foreign host", "POST /__bridge/invoke HTTP/1.1\r\nHost: evil.example\r\n" + with_token + "Content-Length: 100\r\n\r\n", "403"},
      {"two hosts", "POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nHost: evil.example\r\n" + with_token + "Content-Length: 2\r\n\r\n", "400"},
      {"a length that is no number", head("POST", "/__bridge/invoke", with_token + "Content-Length: 12x\r\n"), "400"},
      {"a head past 16 KiB", head("GET", "/", with_token + "X-Long: " + std::string(20000, 'a') + "\r\n"), "431"},
  };
  for (const auto& c : cases) {
    const auto [reply, sent] = post_large(port_, c.head, 8 * 1024 * 1024);
    EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.what << ": " << reply.substr(0, 40);
  }
}

TEST_F(BridgeAttackTest, AChunkedInvokeBodyEndsAtTheBound) {
  const std::string start = head("POST", "/__bridge/invoke", std::string("X-Pelio-Token: ") + token + "\r\nTransfer-Encoding: chunked\r\n");
  // Chunks of 1 MB for well past the bound: the bridge stops the request instead of growing.
  std::string frame = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  const std::size_t before = resident_bytes();
  std::size_t sent = 0;
  while (sent < bridge_invoke_body_limit * 3) {
    const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_LT(sent, bridge_invoke_body_limit * 3);  // the bridge hung up
  EXPECT_LT(resident_bytes(), before + bridge_invoke_body_limit * 2);
  EXPECT_EQ(token_call(3s), 200);
}

// Connections of the user's own account that send nothing, or a head that never ends, hold no
// worker: the token holder's calls are answered while more of them are open than the bridge has
// workers, or watches at once.
TEST_F(BridgeAttackTest, SilentAndEndlessHeadsOfTheOwnAccountHoldNoWorker) {
  std::vector<int> silent;
  for (int i = 0; i < 600; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0) << i;
    // Every other one starts a head and never ends it.
    if (i % 2 == 1) ::send(fd, "GET / HTTP/1.1\r\nX-Slow: 1\r\n", 29, MSG_NOSIGNAL);
    silent.push_back(fd);
  }
  for (int call = 0; call < 10; ++call) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(token_call(1s), 200) << "call " << call;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "call " << call;
  }
  for (const int fd : silent) ::close(fd);
}

// Requests for page files (which need no token) from connections that never read their answers
// hold only the few places such requests have: with more of them than the bridge has workers,
// the token holder's calls go on at once; and a further page request waits for a place and is
// answered once those connections are gone.
TEST_F(BridgeAttackTest, UnreadPageFilesHoldOnlyTheirPlaces) {
  const std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAccept-Encoding: identity\r\n\r\n";
  std::string pages;
  for (int i = 0; i < 200; ++i) pages += page;
  std::vector<int> unread;
  for (int i = 0; i < 80; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ::send(fd, pages.data(), pages.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    unread.push_back(fd);
  }
  // The bridge is writing to them, and they take nothing: their answers pile up until the
  // connections stall.
  const auto queued = [](int fd) {
    int bytes = 0;
    ::ioctl(fd, FIONREAD, &bytes);
    return bytes;
  };
  ASSERT_TRUE(test::wait_until([&] {
    return std::count_if(unread.begin(), unread.end(), [&](int fd) { return queued(fd) >= 64 * 1024; }) >= 16;
  }, 20s));
  for (int call = 0; call < 10; ++call) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(token_call(1s), 200) << "call " << call;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "call " << call;
  }
  const int waiting = connect_to(port_);
  ASSERT_GE(waiting, 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n\r\n";
  ::send(waiting, request.data(), request.size(), MSG_NOSIGNAL);
  for (const int fd : unread) ::close(fd);
  const std::string reply = read_until_closed(waiting, 20000);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(reply.find("<div id=\"root\">"), std::string::npos);
}

// A call whose compressed body inflates to a gigabyte: the bound counts what it inflates to, so
// the bridge stops inflating at the bound and refuses the call, and a compressed call within the
// bound is served as any other.
TEST_F(BridgeAttackTest, ACompressedBodyIsBoundedByWhatItInflatesTo) {
  struct Case {
    const char* encoding;
    std::string body;
    int status;
  };
  const auto [gzip_bomb, zlib_bomb] = zero_bombs(std::size_t{1} << 30);
  const Case cases[] = {
      {"gzip", gzip_bomb, 413},
      {"deflate", zlib_bomb, 413},
      {"gzip", gzipped(R"({"cmd":"get_version","args":{}})"), 200},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.body.empty());
    ASSERT_LT(c.body.size(), 2u * 1024 * 1024);  // a small request, as the attacker sends it
    // Sent from the test's own buffer, so that what the process grows by is the bridge's.
    const std::string start = head("POST", "/__bridge/invoke",
                                   std::string("X-Pelio-Token: ") + token + "\r\nContent-Type: application/json\r\nContent-Encoding: " +
                                       c.encoding + "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\nConnection: close\r\n");
    const std::size_t before = resident_bytes();
    reset_peak_resident();
    const std::string reply = exchange(port_, start, c.body);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.encoding << ": " << reply.substr(0, 40);
    if (c.status == 200) {
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" R"({"ok":"1.2.0"})")) << reply;
    }
    const std::size_t grown = peak_resident_bytes() - std::min(before, peak_resident_bytes());
    EXPECT_LT(grown, 100ull * 1024 * 1024) << c.encoding << " grew the client by " << grown / (1024 * 1024) << " MiB";
  }
  EXPECT_EQ(token_call(3s), 200);
}

// 200 connections of another account, each sending a header line every 2 s (and opened again
// when the bridge closes it), run in a child process as that account.
pid_t slow_peers_as(uid_t uid, int port, int ready_pipe) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
  std::vector<int> fds(200, -1);
  const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (;;) {
    for (int& fd : fds) {
      if (fd >= 0 && ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) {
        ::close(fd);
        fd = -1;
      }
      if (fd < 0 && (fd = connect_to(port)) >= 0) ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    }
    (void)::write(ready_pipe, "r", 1);  // a round done: every connection open and one line further
    ::poll(nullptr, 0, 2000);  // the attacker's own pace
  }
}

TEST_F(BridgeAttackTest, SlowConnectionsOfAnotherAccountLeaveTheTokenHolderServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const passwd* other = ::getpwnam("nobody");
  if (other == nullptr) GTEST_SKIP() << "no account \"nobody\" to act as";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t attacker = slow_peers_as(other->pw_uid, port_, ready[1]);
  ASSERT_GT(attacker, 0);
  // One call after each of the attacker's first five rounds, each answered within 3 s.
  for (int call = 0; call < 5; ++call) {
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(token_call(3s), 200) << "call " << call;
    // The client's limits apply to each step of the call; the whole call has the same bound.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 3s) << "call " << call;
    std::printf("token call %d answered in %lld ms\n", call,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  ::kill(attacker, SIGKILL);
  ::waitpid(attacker, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// What each of the attacker's tunnels does once the bridge is on its far end.
enum class TunnelPace {
  DribbledHead,    // a header line a second, never the end of the head
  IdleAfterAPage,  // asks for the entry page, then says nothing (its kept-alive connection waits)
  UnreadPages,     // asks for the entry page twenty times at once and reads none of the answers
};

// 100 tunnels through the core's mixed port to the bridge, opened by another account: the core
// makes the connections, so the bridge sees them as the user's own. Each is opened again when the
// bridge closes it, in a child process as that account.
pid_t slow_tunnels_as(uid_t uid, int mixed_port, int bridge_port, TunnelPace pace, int ready_pipe) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge_port) + "\r\n";
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(bridge_port) + " HTTP/1.1\r\n" + host + "\r\n";
  const std::string page = "GET / HTTP/1.1\r\n" + host + "Accept-Encoding: identity\r\n\r\n";
  std::string start;
  switch (pace) {
    case TunnelPace::DribbledHead: start = "GET / HTTP/1.1\r\n" + host; break;
    case TunnelPace::IdleAfterAPage: start = page; break;
    case TunnelPace::UnreadPages:
      for (int i = 0; i < 20; ++i) start += page;
      break;
  }
  const auto tunnel = [&] {
    const int fd = connect_to(mixed_port);
    if (fd < 0) return -1;
    ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
    // The core's answer to the CONNECT, then the bridge is on the far end.
    std::string answer;
    char byte = 0;
    while (answer.find("\r\n\r\n") == std::string::npos && answer.size() < 4096) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 5000) <= 0 || ::recv(fd, &byte, 1, 0) != 1) break;
      answer += byte;
    }
    if (answer.find(" 200 ") == std::string::npos) {
      ::close(fd);
      return -1;
    }
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return fd;
  };
  std::vector<int> fds(100, -1);
  for (;;) {
    for (int& fd : fds) {
      if (fd >= 0) {
        // A tunnel the bridge ended (after a refusal or a deadline) is opened again; only the
        // dribbling one reads, to see the bridge's answer.
        pollfd entry{fd, static_cast<short>(POLLRDHUP | (pace == TunnelPace::DribbledHead ? POLLIN : 0)), 0};
        bool ended = ::poll(&entry, 1, 0) > 0;
        if (pace == TunnelPace::DribbledHead && !ended) ended = ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT) <= 0;
        if (ended) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd < 0) fd = tunnel();
    }
    (void)::write(ready_pipe, "r", 1);
    ::poll(nullptr, 0, 1000);
  }
}

TEST_F(BridgeAttackTest, SlowTunnelsThroughTheCoresMixedPortLeaveEveryTokenCallAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const passwd* other = ::getpwnam("nobody");
  if (other == nullptr) GTEST_SKIP() << "no account \"nobody\" to act as";
  const int mixed = test::free_loopback_port();
  auto core = test::CoreDoubleProcess::start(
      {PELIO_CORE_DOUBLE, "mixed-port: " + std::to_string(mixed) + "\nmode: rule\nrules:\n  - MATCH,DIRECT\n"});
  ASSERT_TRUE(core) << core.error();
  ASSERT_TRUE(test::wait_until([&] { return core->stdout_text().find("Mixed(http+socks) proxy listening") != std::string::npos; }));
  for (const TunnelPace pace : {TunnelPace::DribbledHead, TunnelPace::IdleAfterAPage, TunnelPace::UnreadPages}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t attacker = slow_tunnels_as(other->pw_uid, mixed, port_, pace, ready[1]);
    ASSERT_GT(attacker, 0);
    // 30 calls, a few after each of the attacker's rounds; every one is answered within 1 s.
    int slow = 0;
    for (int call = 0; call < 30; ++call) {
      if (call % 3 == 0) {
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
      }
      const auto start = std::chrono::steady_clock::now();
      const int status = token_call(1s);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(status, 200) << "pace " << static_cast<int>(pace) << ", call " << call;
      if (took >= 1s) ++slow;
    }
    EXPECT_EQ(slow, 0) << "pace " << static_cast<int>(pace) << ": " << slow << " of 30 token calls took 1 s or more";
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

}  // namespace
}  // namespace bridge_attack
}  // namespace pelio
