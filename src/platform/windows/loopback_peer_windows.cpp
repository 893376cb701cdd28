#include "platform/loopback_peer.h"

#include <winsock2.h>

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

void set_sole_listener_options(std::intptr_t socket) {
  // SO_REUSEADDR on Windows would let another socket take a port in use; exclusive use refuses it.
  BOOL on = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

void widen_listen_queue(std::intptr_t socket, int connections) { ::listen(static_cast<SOCKET>(socket), connections); }

void shutdown_socket_both(std::intptr_t socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }
void shutdown_socket_send(std::intptr_t socket) { ::shutdown(static_cast<SOCKET>(socket), SD_SEND); }

}  // namespace pelio::platform
