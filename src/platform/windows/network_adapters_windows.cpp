// Network adapters on Windows: GetAdaptersAddresses gives each adapter's friendly name and its
// unicast addresses; the default route is the 0.0.0.0/0 route of the lowest metric in the IPv4
// routing table.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <optional>

#include "platform/network_adapters.h"
#include "platform/windows/win_util.h"

namespace pelio::platform {
namespace {

// Only the IPv6 branch writes `ipv4`; the IPv4 one keeps the type's default, and
// default_route_address picks its result by that flag. A family other than these two gives
// nullopt, which list_adapters skips.
std::optional<UnicastAddress> unicast_of(const SOCKADDR* raw) {
  UnicastAddress address;
  char text[INET6_ADDRSTRLEN] = {};
  if (raw->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(raw);
    std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  } else if (raw->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(raw);
    address.ipv4 = false;
    std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  } else {
    return std::nullopt;
  }
  address.text = text;
  return address;
}

struct Listed {
  NetworkAdapter adapter;
  // Matched against the InterfaceIndex of IPv4 routes. Windows numbers an adapter's IPv6 interface
  // in a separate field, so this index must not be compared with IPv6 rows.
  NET_IFINDEX ipv4_index = 0;
};

std::expected<std::vector<Listed>, std::string> list_adapters() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // `size` goes in as the buffer's length and comes back as the length needed, so each retry
  // resizes to what the last call asked for. After four overflows the loop gives up and the
  // overflow is returned as an error.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // Having no addresses to report is an empty list, not a failure.
  if (rc == ERROR_NO_DATA) return std::vector<Listed>{};
  if (rc != ERROR_SUCCESS) return std::unexpected(win::system_error_text(rc));
  std::vector<Listed> adapters;
  // The entries, their names and their addresses all lie inside `buffer`, so everything kept is
  // copied out before it goes.
  for (auto* entry = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); entry != nullptr; entry = entry->Next) {
    Listed listed;
    listed.adapter.name = win::narrow(entry->FriendlyName != nullptr ? entry->FriendlyName : L"");
    listed.ipv4_index = entry->IfIndex;
    for (auto* unicast = entry->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      if (auto address = unicast_of(unicast->Address.lpSockaddr)) listed.adapter.addresses.push_back(*address);
    }
    adapters.push_back(std::move(listed));
  }
  return adapters;
}

}  // namespace

std::expected<std::vector<NetworkAdapter>, std::string> list_network_adapters() {
  auto listed = list_adapters();
  if (!listed) return std::unexpected(listed.error());
  std::vector<NetworkAdapter> adapters;
  for (auto& entry : *listed) adapters.push_back(std::move(entry.adapter));
  return adapters;
}

std::expected<UnicastAddress, std::string> default_route_address() {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  const DWORD rc = ::GetIpForwardTable2(AF_INET, &table);
  if (rc != NO_ERROR) return std::unexpected(win::system_error_text(rc));
  std::optional<NET_IFINDEX> best;
  ULONG best_metric = 0;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    // A prefix length of 0 matches every destination, which makes the row a default route.
    if (row.DestinationPrefix.PrefixLength != 0) continue;
    // Only a strictly lower metric replaces the choice, so the first of equals stays: default
    // routes with metrics 25, 10 and 10 give the second.
    if (!best || row.Metric < best_metric) {
      best = row.InterfaceIndex;
      best_metric = row.Metric;
    }
  }
  ::FreeMibTable(table);
  if (!best) return std::unexpected(std::string("no default route"));
  auto adapters = list_adapters();
  if (!adapters) return std::unexpected(adapters.error());
  for (const auto& entry : *adapters) {
    // The first adapter with the route's index decides: if it has no IPv4 address the call fails,
    // without trying the next best route.
    if (entry.ipv4_index != *best) continue;
    for (const auto& address : entry.adapter.addresses) {
      if (address.ipv4) return address;
    }
    return std::unexpected("no IPv4 address on " + entry.adapter.name);
  }
  return std::unexpected(std::string("no adapter for the default route"));
}

}  // namespace pelio::platform
