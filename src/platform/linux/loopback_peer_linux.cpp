#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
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
#include <system_error>
#include <vector>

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

// The account that made the far end of our connection, asked of the kernel for that one socket
// (sock_diag, by its four addresses and ports): no answer when the system cannot be asked this
// way (no diagnostics module), `Other` when the far end is gone.
std::optional<PeerAccount> ask_socket_diag(const sockaddr_in& own, const sockaddr_in& peer) {
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return std::nullopt;
  // The kernel answers at once or not at all; a lost answer must not hold the connection.
  const timeval limit{0, 200'000};
  ::setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = 1;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0U;
  // The far end's own view: its source is our peer, its destination us.
  ask.request.id.idiag_sport = peer.sin_port;
  ask.request.id.idiag_dport = own.sin_port;
  ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = own.sin_addr.s_addr;
  ask.request.id.idiag_if = 0;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<PeerAccount> answer;
  if (::sendto(diag, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof ask) {
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t got = ::recv(diag, buffer, sizeof buffer, 0);
    if (got >= static_cast<ssize_t>(sizeof(nlmsghdr))) {
      const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
      if (NLMSG_OK(reply, static_cast<unsigned>(got))) {
        if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY && reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          inet_diag_msg message;
          std::memcpy(&message, NLMSG_DATA(reply), sizeof message);
          answer = message.idiag_uid == ::geteuid() ? PeerAccount::Own : PeerAccount::Other;
        } else if (reply->nlmsg_type == NLMSG_ERROR && reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          nlmsgerr error;
          std::memcpy(&error, NLMSG_DATA(reply), sizeof error);
          // No such socket: the far end went away (or is not on this system's loopback).
          if (error.error == -ENOENT) answer = PeerAccount::Other;
        }
      }
    }
  }
  ::close(diag);
  return answer;
}

// The same answer from the kernel's whole table of TCP sockets: one line per socket of the
// network namespace, tens of milliseconds to read on a machine with tens of thousands of them.
PeerAccount scan_proc_net_tcp(const sockaddr_in& own, const sockaddr_in& peer) {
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
  // One question about the one socket; the whole table only where the system cannot be asked
  // (it took 70-90 ms for each new connection of the page on a machine with 40,000 sockets).
  if (const auto asked = ask_socket_diag(own, peer)) return *asked;
  return scan_proc_net_tcp(own, peer);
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

std::ptrdiff_t receive_now(std::intptr_t socket, char* data, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(static_cast<int>(socket), data, size, MSG_DONTWAIT);
    if (got > 0) return got;
    if (got == 0) return -1;  // the peer closed its side
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// An eventfd that wake() makes readable and the wait empties again.
SocketWatch::SocketWatch() : wake_handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_handle_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

SocketWatch::~SocketWatch() { ::close(static_cast<int>(wake_handle_)); }

int SocketWatch::wait(std::span<const std::intptr_t> sockets, std::span<std::uint8_t> readable, std::chrono::milliseconds wait) {
  std::vector<pollfd> entries;
  entries.reserve(sockets.size() + 1);
  for (const std::intptr_t socket : sockets) entries.push_back({static_cast<int>(socket), POLLIN, 0});
  entries.push_back({static_cast<int>(wake_handle_), POLLIN, 0});
  int ready = 0;
  do {
    ready = ::poll(entries.data(), entries.size(), static_cast<int>(wait.count() < 0 ? 0 : wait.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  int marked = 0;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    readable[i] = entries[i].revents != 0 ? 1 : 0;
    marked += readable[i];
  }
  if (entries.back().revents != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto taken = ::read(static_cast<int>(wake_handle_), &count, sizeof count);
  }
  return marked;
}

void SocketWatch::wake() {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then the descriptor is readable already.
  [[maybe_unused]] const auto written = ::write(static_cast<int>(wake_handle_), &one, sizeof one);
}

void set_sole_listener_options(std::intptr_t socket) {
  // SO_REUSEADDR alone never lets two sockets listen on one port on Linux; SO_REUSEPORT would.
  const int on = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void widen_listen_queue(std::intptr_t socket, int connections) { ::listen(static_cast<int>(socket), connections); }

void shutdown_socket_both(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }
void shutdown_socket_send(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_WR); }

}  // namespace pelio::platform
