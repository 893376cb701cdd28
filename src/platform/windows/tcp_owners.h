#pragma once
// The owning processes the system's TCP tables give the sockets of a loopback port, read from
// the tables' bytes as GetExtendedTcpTable returns them (so the reading can be tried on tables
// made by hand, on a system whose own tables name no owners).

#include <cstdint>
#include <string>
#include <vector>

namespace pelio::platform::win {

// The owners of the listeners that take connections made to the numeric IPv4 `address` on
// `port`: those on that address and on 0.0.0.0, or, where there is none, those on [::] (a
// dual-stack listener takes IPv4 connections only then). `v4` and `v6` are
// TCP_TABLE_OWNER_PID_LISTENER tables of AF_INET and AF_INET6 (empty: none).
std::vector<std::uint32_t> listener_owners_in(const std::vector<unsigned char>& v4, const std::vector<unsigned char>& v6,
                                              const std::string& address, std::uint16_t port);

// The port of a table row: in network order in the low 16 bits.
std::uint16_t tcp_row_port(unsigned long value);

// Whether every owner (at least one) is process `pid`. An owner 0 names no process (a table
// that lists no owners has only those) and is never anybody's.
bool all_held_by(const std::vector<std::uint32_t>& owners, std::uint32_t pid);

}  // namespace pelio::platform::win
