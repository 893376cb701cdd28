// The bridge's event stream as the page reads it, and as a reader that falls behind, stops
// reading or goes away meets it: every event arrives whole and in order, however far behind the
// reader is; the emitting thread never waits for a reader; a reader that takes nothing is let
// go with its memory bounded; a reader that left is dropped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/child_process.h"
#include "kit/http_client.h"
#include "kit/peak_memory.h"
#include "shell/bridge_fixture.h"

namespace pelio {
namespace bridge_events {
namespace {

using namespace std::chrono_literals;

constexpr const char* token = "event-stream-test-token";

// A reader of /__bridge/events on a plain socket, which reads only when the test says so. A
// small receive buffer makes the bridge meet a full socket after a few kilobytes.
class StreamReader {
 public:
  StreamReader(int port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    const std::string request = "GET /__bridge/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nX-Pelio-Token: " + token + "\r\n\r\n";
    connected_ = connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~StreamReader() { close(); }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until the decoded body holds `text`; false when the stream ends or stays silent for
  // 20 s first.
  bool read_until(std::string_view text) {
    std::size_t from = 0;  // only what is new needs looking at again
    while (body_.find(text, from) == std::string::npos) {
      from = body_.size() < text.size() ? 0 : body_.size() - text.size() + 1;
      if (!read_more()) return false;
    }
    return true;
  }
  // Reads until the bridge ends the connection; false when it stays silent for 20 s first.
  bool read_to_end() {
    while (read_more()) {
    }
    return ended_;
  }

  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }

 private:
  bool read_more() {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 20000) <= 0) return false;
    char buffer[64 * 1024];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    raw_.append(buffer, static_cast<std::size_t>(n));
    decode();
    return true;
  }

  // Moves the complete chunks of what arrived into the body.
  void decode() {
    if (head_.empty()) {
      const auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
    }
    for (;;) {
      const auto line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
      if (raw_.size() < line_end + 2 + size + 2) return;
      body_.append(raw_, line_end + 2, size);
      raw_.erase(0, line_end + 2 + size + 2);
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string raw_;
  std::string head_;
  std::string body_;
};

// The "n" of every whole "tick" event in `body`, in the order they came, and whether each
// carried the padding it was sent with.
struct Ticks {
  std::vector<std::int64_t> numbers;
  bool padding_whole = true;
};

Ticks ticks_in(const std::string& body, std::size_t (*padding)(std::int64_t)) {
  Ticks ticks;
  std::size_t at = 0;
  for (;;) {
    const auto end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    const std::string_view frame(body.data() + at, end - at);
    at = end + 2;
    constexpr std::string_view prefix = "event: tick\ndata: ";
    if (!frame.starts_with(prefix)) continue;
    // {"n":N,"pad":"xx...x"}, read by hand: a JSON parse of megabytes is slow in a test build.
    const std::string_view data = frame.substr(prefix.size());
    constexpr std::string_view pad_key = R"(,"pad":")";
    const auto pad_at = data.find(pad_key);
    if (!data.starts_with(R"({"n":)") || pad_at == std::string_view::npos || !data.ends_with("\"}")) {
      ticks.padding_whole = false;
      continue;
    }
    const std::int64_t n = std::stoll(std::string(data.substr(5, pad_at - 5)));
    ticks.numbers.push_back(n);
    const std::string_view pad = data.substr(pad_at + pad_key.size(), data.size() - pad_at - pad_key.size() - 2);
    if (pad.size() != padding(n) || pad.find_first_not_of('x') != std::string_view::npos) ticks.padding_whole = false;
  }
  return ticks;
}

std::string tick(std::int64_t n, std::size_t padding) {
  return R"({"n":)" + std::to_string(n) + R"(,"pad":")" + std::string(padding, 'x') + "\"}";
}

std::vector<std::int64_t> zero_to(std::int64_t count) {
  std::vector<std::int64_t> numbers;
  for (std::int64_t n = 0; n < count; ++n) numbers.push_back(n);
  return numbers;
}

class BridgeEvents : public test::BridgeFixture {
 protected:
  BridgeEvents() : BridgeFixture(token) {}
};

TEST_F(BridgeEvents, EveryEventArrivesWholeAndInOrderWhenTheReaderFallsFarBehind) {
  StreamReader reader(port_, 64 * 1024);
  ASSERT_TRUE(reader.connected());
  ASSERT_TRUE(reader.read_until(": connected\n\n"));
  EXPECT_TRUE(reader.head().starts_with("HTTP/1.1 200 OK\r\n")) << reader.head();
  EXPECT_NE(reader.head().find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(reader.head().find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_NE(reader.head().find("Transfer-Encoding: chunked\r\n"), std::string::npos);

  // All of it is emitted while the reader reads nothing: far more than the socket takes, with
  // events of two megabytes among small ones. Every emit returns (none waits for the reader).
  constexpr std::int64_t count = 3000;
  auto padding = [](std::int64_t n) -> std::size_t { return n % 500 == 7 ? 2u << 20 : 16; };
  for (std::int64_t n = 0; n < count; ++n) app_->emit("tick", tick(n, padding(n)));

  ASSERT_TRUE(reader.read_until("event: tick\ndata: " + tick(count - 1, padding(count - 1)) + "\n\n"));
  const Ticks ticks = ticks_in(reader.body(), padding);
  EXPECT_EQ(ticks.numbers, zero_to(count));
  EXPECT_TRUE(ticks.padding_whole);

  // Again while the reader reads at the same time, so the socket takes more now and then while
  // events still wait for it.
  bool whole = false;
  std::thread reading([&] { whole = reader.read_until("event: tick\ndata: " + tick(2 * count - 1, padding(2 * count - 1)) + "\n\n"); });
  for (std::int64_t n = count; n < 2 * count; ++n) app_->emit("tick", tick(n, padding(n)));
  reading.join();
  ASSERT_TRUE(whole);
  const Ticks all = ticks_in(reader.body(), padding);
  EXPECT_EQ(all.numbers, zero_to(2 * count));
  EXPECT_TRUE(all.padding_whole);
}

TEST_F(BridgeEvents, AReaderThatLeftIsDroppedAtTheNextEvents) {
  {
    StreamReader reader(port_, 0);
    ASSERT_TRUE(reader.read_until(": connected\n\n"));
    EXPECT_EQ(app_->listener_count(), 1u);
  }
  std::int64_t n = 0;
  EXPECT_TRUE(test::wait_until([&] {
    app_->emit("tick", tick(n++, 16));
    return app_->listener_count() == 0;
  }));
  // The bridge serves on, a new reader included.
  StreamReader next(port_, 0);
  ASSERT_TRUE(next.read_until(": connected\n\n"));
  app_->emit("tick", tick(-1, 16));
  EXPECT_TRUE(next.read_until(R"({"n":-1,)"));
}

// A reader that holds the stream open and never reads (a stalled page, or a peer with the token
// doing it on purpose): the emitting thread goes on, what waits for the reader is bounded, and
// once it has taken nothing for a while the bridge ends its stream.
TEST_F(BridgeEvents, AReaderThatReadsNothingHoldsNoEmitterAndBoundedMemoryAndIsLetGo) {
  StreamReader reader(port_, 4096);
  ASSERT_TRUE(reader.read_until(": connected\n\n"));

  constexpr std::int64_t count = 60000;
  constexpr std::size_t padding = 2048;  // 60,000 of them are about 120 MiB
  test::PeakMemory memory;
  for (std::int64_t n = 0; n < count; ++n) app_->emit("tick", tick(n, padding));
  if (memory.usable()) {
    EXPECT_LT(memory.rise_mib(), 60u);
  }

  ASSERT_TRUE(test::wait_until([&] { return app_->listener_count() == 0; }, 30s));
  EXPECT_TRUE(reader.read_to_end());
  // What came are whole events in the order they were emitted, from the first on, and not all of
  // them: the ones that waited longest were dropped.
  const Ticks ticks = ticks_in(reader.body(), [](std::int64_t) { return padding; });
  ASSERT_FALSE(ticks.numbers.empty());
  EXPECT_EQ(ticks.numbers.front(), 0);
  EXPECT_LT(ticks.numbers.size(), static_cast<std::size_t>(count));
  EXPECT_TRUE(std::adjacent_find(ticks.numbers.begin(), ticks.numbers.end(),
                                 [](std::int64_t a, std::int64_t b) { return b <= a; }) == ticks.numbers.end());
  EXPECT_TRUE(ticks.padding_whole);

  const auto reply = test::http_request(port_, "POST", "/__bridge/invoke", R"({"cmd":"get_version","args":{}})",
                                        {{"X-Pelio-Token", token}});
  EXPECT_EQ(reply.status, 200);
}

}  // namespace
}  // namespace bridge_events
}  // namespace pelio
