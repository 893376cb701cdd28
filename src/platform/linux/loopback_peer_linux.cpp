#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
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

// The owner of the TCP socket whose local address is `far_local` and whose remote one is
// `far_remote`, asked of the kernel by that one socket (sock_diag). Nothing when the kernel
// cannot say (no diagnostics module): the table is read instead.
std::optional<std::optional<unsigned>> diag_owner(const sockaddr_in& far_local, const sockaddr_in& far_remote) {
  const int link = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (link < 0) return std::nullopt;
  // The kernel answers at once; the bound only keeps a broken answer from holding the worker.
  timeval limit{1, 0};
  ::setsockopt(link, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;  // one socket by its addresses, not a dump of them all
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = far_local.sin_port;
  ask.req.id.idiag_dport = far_remote.sin_port;
  ask.req.id.idiag_src[0] = far_local.sin_addr.s_addr;
  ask.req.id.idiag_dst[0] = far_remote.sin_addr.s_addr;
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::optional<unsigned>> owner;
  if (::sendto(link, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    alignas(nlmsghdr) char answer[8192];
    const ssize_t got = ::recv(link, answer, sizeof answer, 0);
    if (got > 0) {
      auto* message = reinterpret_cast<nlmsghdr*>(answer);
      auto left = static_cast<unsigned>(got);
      if (NLMSG_OK(message, left)) {
        if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
          owner = std::optional<unsigned>(found->idiag_uid);
        } else if (message->nlmsg_type == NLMSG_ERROR &&
                   message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          // No such socket: the peer is gone. Any other error: the kernel cannot tell.
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
          if (error->error == -ENOENT) owner = std::optional<unsigned>();
        }
      }
    }
  }
  ::close(link);
  return owner;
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
  // The far end is the socket whose local address is our peer and whose remote one is us; the
  // kernel names the account that made it. Both ends are in this network namespace. Asking for
  // that one socket costs the same however many others there are; reading the whole table for
  // each connection let a flood of them (and their closed ones waiting out their time) slow
  // every accept.
  if (const auto owner = diag_owner(peer, own)) {
    return *owner && **owner == ::geteuid() ? PeerAccount::Own : PeerAccount::Other;
  }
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

void widen_listen_queue(std::intptr_t socket, int connections) { ::listen(static_cast<int>(socket), connections); }

void shutdown_socket_both(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }
void shutdown_socket_send(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_WR); }

}  // namespace pelio::platform
