#include "platform/tcp_probe.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace pelio::platform {
namespace {

bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

bool can_listen_tcp(const std::string& ipv4_address, std::uint16_t port) {
  if (!winsock_ready()) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  if (::inet_pton(AF_INET, ipv4_address.c_str(), &address.sin_addr) != 1) return false;
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return false;
  // SO_REUSEADDR on Windows would let this bind succeed beside a live listener; exclusive use makes
  // a taken port answer "taken".
  BOOL on = TRUE;
  ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  const bool ok = ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(socket, 1) == 0;
  ::closesocket(socket);
  return ok;
}

}  // namespace pelio::platform
