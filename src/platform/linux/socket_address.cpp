/*
 * Parses numeric address text into a socket address, trying IPv4 before IPv6 over the same zeroed
 * storage; a host name yields nothing, without a lookup.
 */
#include "platform/linux/socket_address.h"

#include <arpa/inet.h>

namespace pelio::platform {

std::optional<SocketAddress> numeric_socket_address(const std::string& address, std::uint16_t port) {
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    // Network byte order: port 80 is stored as bytes 0x00 0x50.
    v4->sin_port = htons(port);
    out.length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof *v6;
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace pelio::platform
