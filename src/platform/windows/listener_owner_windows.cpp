#include "platform/listener_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/service_ipc.h"
#include "platform/windows/account_ids.h"
#include "platform/windows/win_util.h"

namespace pelio::platform {
namespace {

// One of the system's TCP tables with the owning process of each row; empty when it cannot be
// read. The table may grow between asking for its size and reading it: asked again then.
std::vector<unsigned char> tcp_table(ULONG family, TCP_TABLE_CLASS kind) {
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family, kind, 0);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER) return {};
    buffer.assign(size + 4096, 0);
    size = static_cast<DWORD>(buffer.size());
  }
  return {};
}

// The port of a row: in network order in the low 16 bits.
std::uint16_t row_port(DWORD value) { return ntohs(static_cast<u_short>(value & 0xFFFF)); }

bool all_held(const std::vector<DWORD>& owners, std::uint32_t pid) {
  if (owners.empty()) return false;
  for (const DWORD owner : owners) {
    if (owner != pid) return false;
  }
  return true;
}

// The owning processes of the listeners that take connections made to `address` (IPv4) on
// `port`; none for no address.
std::vector<DWORD> listener_owners(const std::string& address, std::uint16_t port) {
  in_addr ipv4{};
  if (::inet_pton(AF_INET, address.c_str(), &ipv4) != 1) return {};
  std::vector<DWORD> owners;
  const auto v4 = tcp_table(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
  if (v4.empty()) return {};
  const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
  for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table4->table[i];
    if (row_port(row.dwLocalPort) != port) continue;
    if (row.dwLocalAddr == ipv4.s_addr || row.dwLocalAddr == INADDR_ANY) owners.push_back(row.dwOwningPid);
  }
  // A dual-stack listener on [::] takes IPv4 connections only where no IPv4 listener does.
  if (owners.empty()) {
    const auto v6 = tcp_table(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER);
    if (!v6.empty()) {
      const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
      static const unsigned char any[16] = {};
      for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table6->table[i];
        if (row_port(row.dwLocalPort) != port) continue;
        if (std::memcmp(row.ucLocalAddr, any, sizeof any) == 0) owners.push_back(row.dwOwningPid);
      }
    }
  }
  return owners;
}

}  // namespace

bool loopback_listener_held_by(const std::string& address, std::uint16_t port, std::uint32_t pid) {
  return all_held(listener_owners(address, port), pid);
}

bool loopback_listener_of_own_account(const std::string& address, std::uint16_t port) {
  const std::vector<DWORD> owners = listener_owners(address, port);
  const auto own = win::process_user_sid(::GetCurrentProcessId());
  if (owners.empty() || !own) return false;
  for (const DWORD owner : owners) {
    if (owner == 0 || win::process_user_sid(owner) != own) return false;
  }
  return true;
}

bool connection_far_end_held_by(std::intptr_t socket, std::uint32_t pid) {
  sockaddr_in own{};
  sockaddr_in peer{};
  int length = sizeof own;
  if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&own), &length) != 0 ||
      own.sin_family != AF_INET) {
    return false;
  }
  length = sizeof peer;
  if (::getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.sin_family != AF_INET) {
    return false;
  }
  const auto v4 = tcp_table(AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS);
  if (v4.empty()) return false;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
  std::vector<DWORD> owners;
  // The far end's own row: its local address is our peer, its remote one is us.
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (row.dwLocalAddr != peer.sin_addr.s_addr || row_port(row.dwLocalPort) != ntohs(peer.sin_port)) continue;
    if (row.dwRemoteAddr != own.sin_addr.s_addr || row_port(row.dwRemotePort) != ntohs(own.sin_port)) continue;
    owners.push_back(row.dwOwningPid);
  }
  return all_held(owners, pid);
}

ServiceCoreHolders service_core_holders(std::uint32_t core_pid) {
  ServiceCoreHolders holders;
  holders.proxy_port = core_pid;
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return holders;
  if (SC_HANDLE service = ::OpenServiceW(manager, win::widen(helper_service_name).c_str(), SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                               &needed) &&
        status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId != 0) {
      holders.controller = status.dwProcessId;
    }
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
  return holders;
}

}  // namespace pelio::platform
