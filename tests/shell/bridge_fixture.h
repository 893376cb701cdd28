#pragma once
// A loopback bridge with a token of the test's, on any free port, with an application handle and
// a dispatcher of its own: started before each test, stopped after it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/dispatcher.h"
#include "shell/bridge_server.h"
#include "state/app_state.h"
#include "utils/app_handle.h"

namespace pelio::test {

// A connection to 127.0.0.1:`port`; -1 when it is refused.
inline int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends on `fd` until it closes, or until it is silent for `quiet_ms`; closes
// `fd`.
inline std::string read_until_closed(int fd, int quiet_ms) {
  std::string reply;
  char buffer[16 * 1024];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, quiet_ms) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

class BridgeFixture : public ::testing::Test {
 protected:
  explicit BridgeFixture(std::string token) : token_(std::move(token)) {}

  void SetUp() override {
    app_ = std::make_shared<AppHandle>();
    dispatcher_ = std::make_shared<Dispatcher>(std::make_shared<AppState>());
    bridge_ = std::make_unique<BridgeServer>(dispatcher_, app_, nullptr, nullptr, BridgeOptions{0, token_});
    ASSERT_TRUE(bridge_->start());
    port_ = bridge_->port();
  }
  void TearDown() override { bridge_->stop(); }

  std::string token_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<BridgeServer> bridge_;
  int port_ = 0;
};

}  // namespace pelio::test
