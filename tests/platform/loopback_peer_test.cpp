// Whose a loopback connection is, as the bridge asks before it reads a byte of it.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/loopback_peer.h"

namespace pelio::platform {
namespace {

struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    port = ntohs(address.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A child acting as `uid` connects and holds the connection until the pipe's writing end closes.
pid_t connect_as(uid_t uid, int port, const int (&hold)[2]) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::close(hold[1]);
  const int hold_pipe = hold[0];
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
  const int fd = connect_to(port);
  if (fd < 0) ::_exit(101);
  char byte = 0;
  (void)::read(hold_pipe, &byte, 1);
  ::_exit(0);
}

TEST(LoopbackPeer, ConnectionOfThisAccountIsOwn) {
  Listener listener;
  ASSERT_GE(listener.fd, 0);
  const int client = connect_to(listener.port);
  ASSERT_GE(client, 0);
  const int accepted = listener.accept();
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(loopback_peer_account(accepted), PeerAccount::Own);
  ::close(accepted);
  ::close(client);
}

// Another account's connection beside one of our own, both open at once: each is told by its
// own far end, not by whichever the system lists first.
TEST(LoopbackPeer, ConnectionOfAnotherAccountIsOtherBesideAnOwnOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const passwd* other = ::getpwnam("nobody");
  if (other == nullptr) GTEST_SKIP() << "no account \"nobody\" to act as";
  Listener listener;
  ASSERT_GE(listener.fd, 0);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = connect_as(other->pw_uid, listener.port, hold);
  ASSERT_GT(child, 0);
  const int foreign = listener.accept();
  ASSERT_GE(foreign, 0);
  const int client = connect_to(listener.port);
  ASSERT_GE(client, 0);
  const int own = listener.accept();
  ASSERT_GE(own, 0);
  EXPECT_EQ(loopback_peer_account(foreign), PeerAccount::Other);
  EXPECT_EQ(loopback_peer_account(own), PeerAccount::Own);
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(hold[0]);
  ::close(own);
  ::close(client);
  ::close(foreign);
}

// Not a connection at all (a listening socket, a file): nobody's, so never the account's own.
TEST(LoopbackPeer, SocketWithoutAPeerIsNotOwn) {
  Listener listener;
  ASSERT_GE(listener.fd, 0);
  EXPECT_EQ(loopback_peer_account(listener.fd), PeerAccount::Other);
  EXPECT_EQ(loopback_peer_account(-1), PeerAccount::Other);
}

}  // namespace
}  // namespace pelio::platform
