#pragma once
// A numeric IPv4 or IPv6 address and a port as the socket calls take them.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pelio::platform {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// `address` read as a numeric IPv4, then IPv6 address; nothing when it is neither (a name).
std::optional<SocketAddress> numeric_socket_address(const std::string& address, std::uint16_t port);

}  // namespace pelio::platform
