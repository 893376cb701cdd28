#include "platform/loopback_peer.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <system_error>
#include <vector>

namespace pelio::platform {

// Windows keeps no owner of a loopback connection's far end that a process of the account can
// read cheaply: every connection counts as the account's own.
PeerAccount loopback_peer_account(std::intptr_t) { return PeerAccount::Unknown; }

int wait_socket(std::intptr_t socket, bool for_write, std::chrono::milliseconds wait) {
  WSAPOLLFD entry{};
  entry.fd = static_cast<SOCKET>(socket);
  entry.events = for_write ? POLLOUT : POLLRDNORM;
  const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(wait.count() < 0 ? 0 : wait.count()));
  if (ready == SOCKET_ERROR) return -1;
  if (ready == 0) return 0;
  if ((entry.revents & POLLNVAL) != 0) return -1;
  return 1;
}

std::ptrdiff_t send_now(std::intptr_t socket, const char* data, std::size_t size) {
  // Windows has no flag for one send that does not wait: the socket becomes non-blocking.
  u_long on = 1;
  if (::ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &on) != 0) return -1;
  const int length = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  const int sent = ::send(static_cast<SOCKET>(socket), data, length, 0);
  if (sent != SOCKET_ERROR) return sent;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

std::ptrdiff_t receive_now(std::intptr_t socket, char* data, std::size_t size) {
  // A socket that polls readable has data or its end: the receive then returns at once.
  WSAPOLLFD entry{};
  entry.fd = static_cast<SOCKET>(socket);
  entry.events = POLLRDNORM;
  const int ready = ::WSAPoll(&entry, 1, 0);
  if (ready == SOCKET_ERROR) return -1;
  if (ready == 0) return 0;
  const int length = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  const int got = ::recv(static_cast<SOCKET>(socket), data, length, 0);
  if (got > 0) return got;
  if (got == 0) return -1;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

// WSAPoll waits on sockets only: a UDP socket on the loopback that wake() sends a byte to.
SocketWatch::SocketWatch() {
  const SOCKET wake = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (wake == INVALID_SOCKET) throw std::system_error(::WSAGetLastError(), std::system_category(), "socket");
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof own;
  u_long on = 1;
  if (::bind(wake, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 ||
      ::getsockname(wake, reinterpret_cast<sockaddr*>(&own), &length) != 0 ||
      ::connect(wake, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 || ::ioctlsocket(wake, FIONBIO, &on) != 0) {
    const int error = ::WSAGetLastError();
    ::closesocket(wake);
    throw std::system_error(error, std::system_category(), "wake socket");
  }
  wake_handle_ = static_cast<std::intptr_t>(wake);
}

SocketWatch::~SocketWatch() { ::closesocket(static_cast<SOCKET>(wake_handle_)); }

int SocketWatch::wait(std::span<const std::intptr_t> sockets, std::span<std::uint8_t> readable, std::chrono::milliseconds wait) {
  std::vector<WSAPOLLFD> entries(sockets.size() + 1);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    entries[i].fd = static_cast<SOCKET>(sockets[i]);
    entries[i].events = POLLRDNORM;
  }
  entries.back().fd = static_cast<SOCKET>(wake_handle_);
  entries.back().events = POLLRDNORM;
  const int ready = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), static_cast<INT>(wait.count() < 0 ? 0 : wait.count()));
  if (ready == SOCKET_ERROR) return -1;
  int marked = 0;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    readable[i] = entries[i].revents != 0 ? 1 : 0;
    marked += readable[i];
  }
  if (entries.back().revents != 0) {
    char drained[64];
    while (::recv(static_cast<SOCKET>(wake_handle_), drained, sizeof drained, 0) > 0) {
    }
  }
  return marked;
}

void SocketWatch::wake() {
  const char byte = 1;
  ::send(static_cast<SOCKET>(wake_handle_), &byte, 1, 0);
}

void set_sole_listener_options(std::intptr_t socket) {
  // SO_REUSEADDR on Windows would let another socket take a port in use; exclusive use refuses it.
  BOOL on = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

void widen_listen_queue(std::intptr_t socket, int connections) { ::listen(static_cast<SOCKET>(socket), connections); }

void shutdown_socket_both(std::intptr_t socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }
void shutdown_socket_send(std::intptr_t socket) { ::shutdown(static_cast<SOCKET>(socket), SD_SEND); }

}  // namespace pelio::platform
