// Whose a loopback connection is, as the bridge asks before it reads a byte: the answer names
// the account of the far end, stays right among thousands of other connections, and calls a
// peer that is already gone another account's.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loopback_peer.h"

namespace pelio::platform {
namespace {

class LoopbackPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener_, 4096), 0);
    socklen_t length = sizeof at;
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length), 0);
    port_ = ntohs(at.sin_port);
  }
  void TearDown() override {
    for (int fd : accepted_) ::close(fd);
    ::close(listener_);
  }

  int connect_here() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  int accept_one() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }

  // A child running as `uid` opens `count` connections, says so on the pipe and holds them
  // until it is killed.
  pid_t connections_as(uid_t uid, int count) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
      std::vector<int> held;
      for (int i = 0; i < count; ++i) {
        const int fd = connect_here();
        if (fd < 0) ::_exit(101);
        held.push_back(fd);
      }
      (void)::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool ok = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!ok) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      return -1;
    }
    return child;
  }

  static void end(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }

  int listener_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

TEST_F(LoopbackPeer, AConnectionOfThisAccountIsItsOwn) {
  const int client = connect_here();
  ASSERT_GE(client, 0);
  const int served = accept_one();
  ASSERT_GE(served, 0);
  EXPECT_EQ(loopback_peer_account(served), PeerAccount::Own);
  ::close(client);
}

// The far end closed with a reset before the question: no socket is left to name an owner.
TEST_F(LoopbackPeer, APeerThatIsGoneCountsAsAnotherAccount) {
  const int client = connect_here();
  ASSERT_GE(client, 0);
  const int served = accept_one();
  ASSERT_GE(served, 0);
  linger reset{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(client);
  char byte = 0;
  (void)::recv(served, &byte, 1, 0);  // the reset has arrived once the read fails
  EXPECT_EQ(loopback_peer_account(served), PeerAccount::Other);
}

// 800 connections of another account are open (within the usual limit of descriptors) and
// 3,000 of ours closed, waiting out their time: each connection is still told by its own far end, whichever account holds it.
TEST_F(LoopbackPeer, EachConnectionIsToldRightAmongThousandsOfOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const passwd* other = ::getpwnam("nobody");
  if (other == nullptr) GTEST_SKIP() << "no account \"nobody\" to act as";
  for (int i = 0; i < 3000; ++i) {
    const int client = connect_here();
    ASSERT_GE(client, 0);
    const int served = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(served, 0);
    ::close(client);  // the closing side keeps its end waiting out its time
    ::close(served);
  }
  const pid_t child = connections_as(other->pw_uid, 800);
  ASSERT_GT(child, 0);
  int others = 0;
  for (int i = 0; i < 800; ++i) {
    const int served = accept_one();
    ASSERT_GE(served, 0);
    if (loopback_peer_account(served) == PeerAccount::Other) ++others;
  }
  EXPECT_EQ(others, 800);
  const int mine = connect_here();
  ASSERT_GE(mine, 0);
  const int served = accept_one();
  ASSERT_GE(served, 0);
  EXPECT_EQ(loopback_peer_account(served), PeerAccount::Own);
  ::close(mine);
  end(child);
}

}  // namespace
}  // namespace pelio::platform
