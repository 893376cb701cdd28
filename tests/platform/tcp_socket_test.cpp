// The plain TCP sockets of the small servers: a listener shut down from another thread ends the
// accept waiting on it at once, a port whose listener closed is taken again at once even while
// the old listener's connections live on, and each end of a connection knows its own address.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "kit/child_process.h"
#include "platform/tcp_socket.h"

namespace pelio::test {
namespace {

using namespace std::chrono_literals;

TEST(TcpSocket, AShutDownListenerEndsAWaitingAcceptAndFreesItsPortWhenClosed) {
  const auto port = static_cast<std::uint16_t>(free_loopback_port());
  std::optional<platform::TcpListener> listener;
  {
    auto made = platform::TcpListener::listen("127.0.0.1", port);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    listener.emplace(std::move(*made));
  }

  // A client that is served and stays connected past the listener's end.
  auto client = platform::TcpConnection::connect("127.0.0.1", port, std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(client.has_value());
  auto accepted = listener->accept(2s);
  ASSERT_TRUE(accepted.has_value() && accepted->has_value());
  platform::TcpConnection served = std::move(**accepted);
  EXPECT_EQ(served.local_address(), "127.0.0.1:" + std::to_string(port));
  const std::string client_end = client->local_address();
  EXPECT_TRUE(client_end.starts_with("127.0.0.1:")) << client_end;
  EXPECT_NE(client_end, served.local_address());

  // An accept that would wait for an hour; shutting the listener down ends it with an error (a
  // wait that merely ran out would answer "no connection" instead).
  auto waiting = std::async(std::launch::async, [&] { return listener->accept(std::chrono::hours(1)); });
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  listener->shutdown();
  const bool ended = waiting.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended);
  // Should it still wait, a connection ends the wait, so the test fails rather than hangs.
  if (!ended) (void)platform::TcpConnection::connect("127.0.0.1", port, std::chrono::steady_clock::now() + 2s);
  EXPECT_FALSE(waiting.get().has_value());

  // Closed, the port is free for a new listener at once, the old one's connection still open.
  listener.reset();
  auto again = platform::TcpListener::listen("127.0.0.1", port);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(served.write_all("still here", std::chrono::steady_clock::now() + 2s).has_value());
  char buffer[16];
  auto got = client->read_some(buffer, sizeof buffer, std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(buffer, *got), "still here");
}

}  // namespace
}  // namespace pelio::test
