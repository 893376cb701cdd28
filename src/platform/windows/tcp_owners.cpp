/*
 * Turns raw TCP table bytes into the ids of the processes listening for an IPv4 address and port,
 * and tells whether one process holds them all. listener_owners_in bounds the rows by the buffer's
 * size, then filters them by port and local address, and turns to the IPv6 table only if the IPv4
 * one gave no owner. all_held_by judges such a list, in which a process with two matching rows
 * appears twice.
 */
#include "platform/windows/tcp_owners.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstddef>
#include <cstring>

namespace pelio::platform::win {
namespace {

// The rows a table's bytes hold, no more than the bytes have room for.
template <typename Table, typename Row>
std::size_t rows_in(const std::vector<unsigned char>& bytes) {
  if (bytes.size() < offsetof(Table, table)) return 0;
  const auto* table = reinterpret_cast<const Table*>(bytes.data());
  // An IPv4 table is a 4-byte count and 24-byte rows: 52 bytes have room for (52 - 4) / 24 = 2
  // rows, so a count of 5 is cut to 2.
  const std::size_t room = (bytes.size() - offsetof(Table, table)) / sizeof(Row);
  return table->dwNumEntries < room ? table->dwNumEntries : room;
}

}  // namespace

// Port 80 is stored as the bytes 00 50, which little-endian Windows reads as 0x5000; ntohs turns
// that back into 80.
std::uint16_t tcp_row_port(unsigned long value) { return ntohs(static_cast<u_short>(value & 0xFFFF)); }

std::vector<std::uint32_t> listener_owners_in(const std::vector<unsigned char>& v4, const std::vector<unsigned char>& v6,
                                              const std::string& address, std::uint16_t port) {
  in_addr ipv4{};
  // An address that does not parse gives no owners, which all_held_by answers with false.
  if (::inet_pton(AF_INET, address.c_str(), &ipv4) != 1) return {};
  std::vector<std::uint32_t> owners;
  const std::size_t count4 = rows_in<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(v4);
  const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
  for (std::size_t i = 0; i < count4; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table4->table[i];
    if (tcp_row_port(row.dwLocalPort) != port) continue;
    if (row.dwLocalAddr == ipv4.s_addr || row.dwLocalAddr == INADDR_ANY) owners.push_back(row.dwOwningPid);
  }
  // A dual-stack listener on [::] takes IPv4 connections only where no IPv4 listener does.
  if (owners.empty()) {
    const std::size_t count6 = rows_in<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(v6);
    const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    static const unsigned char any[16] = {};
    for (std::size_t i = 0; i < count6; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table6->table[i];
      if (tcp_row_port(row.dwLocalPort) != port) continue;
      if (std::memcmp(row.ucLocalAddr, any, sizeof any) == 0) owners.push_back(row.dwOwningPid);
    }
  }
  return owners;
}

bool all_held_by(const std::vector<std::uint32_t>& owners, std::uint32_t pid) {
  if (owners.empty()) return false;
  for (const std::uint32_t owner : owners) {
    if (owner == 0 || owner != pid) return false;
  }
  return true;
}

}  // namespace pelio::platform::win
