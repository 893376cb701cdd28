#pragma once
// The machine's network adapters as the operating system lists them: each adapter's name and its
// unicast addresses, and the local address of the default route. Nothing here sends a packet.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace pelio::platform {

struct UnicastAddress {
  bool ipv4 = true;
  // IPv4 in the first four bytes; IPv6 in all sixteen.
  std::array<std::uint8_t, 16> bytes{};
  // Dotted decimal for IPv4, the usual text form for IPv6.
  std::string text;
};

struct NetworkAdapter {
  // The name the user sees (Ethernet, Wi-Fi on Windows; eth0, wlan0, lo on Linux).
  std::string name;
  std::vector<UnicastAddress> addresses;  // in the system's order
};

// Every adapter, with its addresses, in the order the system lists them. The error is the
// system's description.
std::expected<std::vector<NetworkAdapter>, std::string> list_network_adapters();

// The local address the system uses for its default route (the first IPv4 address of the adapter
// that carries it), found from the routing table and the adapter list.
std::expected<UnicastAddress, std::string> default_route_address();

}  // namespace pelio::platform
