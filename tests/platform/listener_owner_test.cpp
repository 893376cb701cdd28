// Whose listener takes a loopback port, and whose far end a connection has: this process's own,
// a second process's, another account's (when the tests run as root and can become "nobody").

#include "platform/listener_owner.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace pelio::platform {
namespace {

// A listening socket on `address`:`port` (0: the system's choice); -1 when it cannot listen.
int listen_on(int family, const std::string& address, std::uint16_t port, bool v6_only = false) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound = -1;
  if (family == AF_INET) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  } else {
    if (v6_only) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &at.sin6_addr);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  if (bound != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage at{};
  socklen_t size = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  return at.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&at)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A second process that listens on 127.0.0.1:`port` (0: any) as `account` (none: this one) and
// waits to be killed; its port comes back through a pipe.
struct OtherProcess {
  pid_t pid = -1;
  std::uint16_t port = 0;

  OtherProcess() = default;
  OtherProcess(OtherProcess&& other) noexcept : pid(std::exchange(other.pid, -1)), port(other.port) {}
  OtherProcess& operator=(OtherProcess&&) = delete;

  static OtherProcess start(std::uint16_t port, std::optional<uid_t> account) {
    int ready[2];
    if (::pipe(ready) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
      // The account is left first: a socket is the account's that made it.
      if (account && (::setgroups(0, nullptr) != 0 || ::setgid(*account) != 0 || ::setuid(*account) != 0)) ::_exit(1);
      const int fd = listen_on(AF_INET, "127.0.0.1", port);
      const std::uint16_t taken = fd >= 0 ? port_of(fd) : 0;
      (void)::write(ready[1], &taken, sizeof taken);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    OtherProcess other;
    other.pid = child;
    if (::read(ready[0], &other.port, sizeof other.port) != sizeof other.port) other.port = 0;
    ::close(ready[0]);
    return other;
  }
  ~OtherProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::optional<uid_t> nobody() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* account = ::getpwnam("nobody");
  if (account == nullptr) return std::nullopt;
  return account->pw_uid;
}

const auto self = static_cast<std::uint32_t>(::getpid());

TEST(ListenerOwner, TheListenerIsTheProcessThatHoldsItsSocket) {
  // Started first: a process forked later would hold this one's sockets too.
  OtherProcess other = OtherProcess::start(0, std::nullopt);
  ASSERT_NE(other.port, 0);
  const int own = listen_on(AF_INET, "127.0.0.1", 0);
  ASSERT_GE(own, 0);
  const std::uint16_t port = port_of(own);
  const int wildcard = listen_on(AF_INET, "0.0.0.0", 0);
  ASSERT_GE(wildcard, 0);
  const int unused = listen_on(AF_INET, "127.0.0.1", 0);
  ASSERT_GE(unused, 0);
  const std::uint16_t closed = port_of(unused);
  ::close(unused);

  const struct {
    const char* name;
    std::uint16_t port;
    std::uint32_t pid;
    bool held;
  } cases[] = {
      {"this process's listener, asked for this process", port, self, true},
      {"this process's listener, asked for another", port, static_cast<std::uint32_t>(other.pid), false},
      {"a second process's listener, asked for it", other.port, static_cast<std::uint32_t>(other.pid), true},
      {"a second process's listener, asked for this process", other.port, self, false},
      {"a listener on 0.0.0.0 takes the loopback's connections", port_of(wildcard), self, true},
      {"nothing listens", closed, self, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loopback_listener_held_by("127.0.0.1", c.port, c.pid), c.held) << c.name;
  }
  EXPECT_FALSE(loopback_listener_held_by("not an address", port, self));
  ::close(own);
  ::close(wildcard);
}

// Another program's IPv6-only listener on the port takes no IPv4 connection: it does not shut
// the client out of its own core's listener; a listener on [::] alone takes them and counts.
TEST(ListenerOwner, AnIpv6ListenerCountsOnlyWhenNoIpv4OneTakesThePort) {
  const int own = listen_on(AF_INET, "127.0.0.1", 0);
  ASSERT_GE(own, 0);
  const std::uint16_t port = port_of(own);
  OtherProcess other;
  other.pid = ::fork();
  if (other.pid == 0) {
    (void)listen_on(AF_INET6, "::", port, true);
    for (;;) ::pause();
  }
  EXPECT_TRUE(loopback_listener_held_by("127.0.0.1", port, self));
  ::close(own);

  const int dual = listen_on(AF_INET6, "::", 0);
  if (dual < 0) GTEST_SKIP() << "no IPv6 on this machine";
  EXPECT_TRUE(loopback_listener_held_by("127.0.0.1", port_of(dual), self));
  EXPECT_FALSE(loopback_listener_held_by("127.0.0.1", port_of(dual), static_cast<std::uint32_t>(other.pid)));
  ::close(dual);
}

TEST(ListenerOwner, AConnectionsFarEndIsThisAccountsOnlyWhenThisAccountMadeItsListener) {
  const int own = listen_on(AF_INET, "127.0.0.1", 0);
  ASSERT_GE(own, 0);
  const int mine = connect_to(port_of(own));
  ASSERT_GE(mine, 0);
  EXPECT_TRUE(connection_far_end_held_by(mine, self));  // not yet accepted: its listener's account
  ::close(mine);
  ::close(own);

  const auto account = nobody();
  if (!account) GTEST_SKIP() << "acting as another account needs root and an account \"nobody\"";
  OtherProcess other = OtherProcess::start(0, account);
  ASSERT_NE(other.port, 0);
  const int theirs = connect_to(other.port);
  ASSERT_GE(theirs, 0);
  EXPECT_FALSE(connection_far_end_held_by(theirs, static_cast<std::uint32_t>(other.pid)));
  EXPECT_FALSE(loopback_listener_held_by("127.0.0.1", other.port, self));
  ::close(theirs);
}

// For a core that runs as this account but keeps a capability the account lacks (the helper
// service's on Linux), whose descriptors the account may not read: the account that made the
// listener decides.
TEST(ListenerOwner, AListenerOfTheOwnAccountIsToldFromAnotherAccounts) {
  OtherProcess same = OtherProcess::start(0, std::nullopt);
  ASSERT_NE(same.port, 0);
  EXPECT_TRUE(loopback_listener_of_own_account("127.0.0.1", same.port));
  const int unused = listen_on(AF_INET, "127.0.0.1", 0);
  ASSERT_GE(unused, 0);
  const std::uint16_t closed = port_of(unused);
  ::close(unused);
  EXPECT_FALSE(loopback_listener_of_own_account("127.0.0.1", closed));

  const auto account = nobody();
  if (!account) GTEST_SKIP() << "acting as another account needs root and an account \"nobody\"";
  OtherProcess other = OtherProcess::start(0, account);
  ASSERT_NE(other.port, 0);
  EXPECT_FALSE(loopback_listener_of_own_account("127.0.0.1", other.port));
}

}  // namespace
}  // namespace pelio::platform
