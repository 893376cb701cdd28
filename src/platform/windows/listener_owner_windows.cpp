#include "platform/listener_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/service_ipc.h"
#include "platform/windows/account_ids.h"
#include "platform/windows/tcp_owners.h"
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

// The owners of the listeners that take connections made to `address` (IPv4) on `port`, from
// the system's tables; none for no address or no table.
std::vector<std::uint32_t> listener_owners(const std::string& address, std::uint16_t port) {
  const auto v4 = tcp_table(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
  if (v4.empty()) return {};
  return win::listener_owners_in(v4, tcp_table(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER), address, port);
}

}  // namespace

bool loopback_listener_held_by(const std::string& address, std::uint16_t port, std::uint32_t pid) {
  return win::all_held_by(listener_owners(address, port), pid);
}

bool loopback_listener_of_own_account(const std::string& address, std::uint16_t port) {
  const std::vector<std::uint32_t> owners = listener_owners(address, port);
  const auto own = win::process_user_sid(::GetCurrentProcessId());
  if (owners.empty() || !own) return false;
  for (const std::uint32_t owner : owners) {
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
  std::vector<std::uint32_t> owners;
  // The far end's own row: its local address is our peer, its remote one is us.
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (row.dwLocalAddr != peer.sin_addr.s_addr || win::tcp_row_port(row.dwLocalPort) != ntohs(peer.sin_port)) continue;
    if (row.dwRemoteAddr != own.sin_addr.s_addr || win::tcp_row_port(row.dwRemotePort) != ntohs(own.sin_port)) continue;
    owners.push_back(row.dwOwningPid);
  }
  return win::all_held_by(owners, pid);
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
