#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace pelio::platform {

namespace {

// An address as the kernel lists it in /proc/net/tcp: the IPv4 address as the 32-bit number it
// holds in memory, then the port, both in upper-case hex.
std::string proc_net_address(const sockaddr_in& address) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(address.sin_port)));
  return text;
}

}  // namespace

PeerAccount loopback_peer_account(std::intptr_t socket) {
  const int fd = static_cast<int>(socket);
  sockaddr_in own{};
  sockaddr_in peer{};
  socklen_t length = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0 || own.sin_family != AF_INET) {
    return PeerAccount::Other;
  }
  length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
    return PeerAccount::Other;
  }
  // The far end is the socket whose local address is our peer and whose remote one is us; its
  // line names the account that made it. Both ends are in this network namespace's table.
  const std::string far_local = proc_net_address(peer);
  const std::string far_remote = proc_net_address(own);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local != far_local || remote != far_remote) continue;
    return uid == ::geteuid() ? PeerAccount::Own : PeerAccount::Other;
  }
  return PeerAccount::Other;
}

int wait_socket(std::intptr_t socket, bool for_write, std::chrono::milliseconds wait) {
  pollfd entry{static_cast<int>(socket), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, static_cast<int>(wait.count() < 0 ? 0 : wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    if ((entry.revents & POLLNVAL) != 0) return -1;
    return 1;
  }
}

std::ptrdiff_t send_now(std::intptr_t socket, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t sent = ::send(static_cast<int>(socket), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void widen_listen_queue(std::intptr_t socket, int connections) { ::listen(static_cast<int>(socket), connections); }

void shutdown_socket_both(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }
void shutdown_socket_send(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_WR); }

}  // namespace pelio::platform
