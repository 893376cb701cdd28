/*
 * Lists the machine's network interfaces with their IPv4 and IPv6 addresses, and finds the IPv4
 * address of the interface that carries the default route. That lookup joins two separate reads by
 * interface name: the routing table names the interface, getifaddrs supplies the addresses.
 * Nothing is kept between calls, so the network can change between the two reads, and the name may
 * then match no adapter. Failures come back as text.
 */
#include "platform/network_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace pelio::platform {
namespace {

// The address must be non-null and AF_INET or AF_INET6: any family but AF_INET is read as IPv6.
UnicastAddress from_sockaddr(const sockaddr* address) {
  UnicastAddress unicast;
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    unicast.ipv4 = true;
    std::memcpy(unicast.bytes.data(), &v4->sin_addr, 4);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    unicast.ipv4 = false;
    std::memcpy(unicast.bytes.data(), &v6->sin6_addr, 16);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  }
  unicast.text = text;
  return unicast;
}

// The interface of the IPv4 default route (destination 0.0.0.0, mask 0) with the lowest metric
// in /proc/net/route.
std::expected<std::string, std::string> default_route_interface() {
  std::ifstream routes("/proc/net/route");
  if (!routes) return std::unexpected(std::string("cannot read the routing table"));
  std::string line;
  std::getline(routes, line);  // the header
  std::optional<std::pair<long, std::string>> best;
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refcnt, use, mask;
    long metric = 0;
    // A line with too few columns or a metric that is no number is skipped, not treated as a
    // failure.
    if (!(fields >> name >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (destination != "00000000" || mask != "00000000") continue;
    // Strictly less, so the earlier line wins a tie: of metrics 600, 100, 100 the second is kept.
    if (!best || metric < best->first) best.emplace(metric, name);
  }
  if (!best) return std::unexpected(std::string("no default route"));
  return best->second;
}

}  // namespace

std::expected<std::vector<NetworkAdapter>, std::string> list_network_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(std::system_category().message(errno));
  std::vector<NetworkAdapter> adapters;
  // getifaddrs gives one entry per address (and one per link); adapters keep the order in which
  // their first entry appears.
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    auto adapter = std::find_if(adapters.begin(), adapters.end(),
                                [&](const NetworkAdapter& known) { return known.name == entry->ifa_name; });
    if (adapter == adapters.end()) adapter = adapters.insert(adapters.end(), NetworkAdapter{entry->ifa_name, {}});
    const sockaddr* address = entry->ifa_addr;
    // An entry may have no address or one of another family; its adapter is listed all the same,
    // possibly with no addresses.
    if (address && (address->sa_family == AF_INET || address->sa_family == AF_INET6)) {
      adapter->addresses.push_back(from_sockaddr(address));
    }
  }
  ::freeifaddrs(list);
  return adapters;
}

std::expected<UnicastAddress, std::string> default_route_address() {
  auto interface = default_route_interface();
  if (!interface) return std::unexpected(interface.error());
  auto adapters = list_network_adapters();
  if (!adapters) return std::unexpected(adapters.error());
  for (const auto& adapter : *adapters) {
    if (adapter.name != *interface) continue;
    for (const auto& address : adapter.addresses) {
      if (address.ipv4) return address;
    }
  }
  return std::unexpected("no IPv4 address on " + *interface);
}

}  // namespace pelio::platform
