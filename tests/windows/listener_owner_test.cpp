// Whose listener takes a loopback port, and whose far end a connection has, from the system's TCP
// table: this process's own listener and connection, and a port nothing listens on.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/listener_owner.h"
#include "platform/windows/tcp_owners.h"

namespace pelio::platform {
namespace {

class ListenerOwnerWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { ::WSACleanup(); }

  static SOCKET listen_loopback() {
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) {
      ::closesocket(fd);
      return INVALID_SOCKET;
    }
    return fd;
  }
  // Whether the system's TCP table names the owner of the listener on `port` at all (Wine lists
  // every socket with the owner 0).
  static bool table_names_owners(std::uint16_t port) {
    DWORD size = 0;
    ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    std::vector<unsigned char> buffer(size + 4096);
    size = static_cast<DWORD>(buffer.size());
    if (::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR) {
      return false;
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort & 0xFFFF)) == port) {
        return table->table[i].dwOwningPid != 0;
      }
    }
    return false;
  }
  static std::uint16_t port_of(SOCKET fd) {
    sockaddr_in at{};
    int size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    return ntohs(at.sin_port);
  }
};

TEST_F(ListenerOwnerWindows, TheListenerAndTheConnectionAreThisProcesssOwn) {
  const SOCKET listener = listen_loopback();
  ASSERT_NE(listener, INVALID_SOCKET);
  const std::uint16_t port = port_of(listener);
  const auto self = static_cast<std::uint32_t>(::GetCurrentProcessId());
  if (!table_names_owners(port)) {
    // A system whose table names no owners (Wine lists every socket as process 0's): no listener
    // is anybody's, so the client talks to none rather than to whichever answers.
    EXPECT_FALSE(loopback_listener_held_by("127.0.0.1", port, self));
    EXPECT_FALSE(loopback_listener_held_by("127.0.0.1", port, 0));
    EXPECT_FALSE(loopback_listener_of_own_account("127.0.0.1", port));
    ::closesocket(listener);
    return;
  }
  EXPECT_TRUE(loopback_listener_held_by("127.0.0.1", port, self));
  EXPECT_FALSE(loopback_listener_held_by("127.0.0.1", port, self + 4));  // ids are multiples of 4

  const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_TRUE(connection_far_end_held_by(static_cast<std::intptr_t>(client), self));
  EXPECT_FALSE(connection_far_end_held_by(static_cast<std::intptr_t>(client), self + 4));
  ::closesocket(client);
  ::closesocket(listener);

  // The port is free again: nobody holds it.
  EXPECT_FALSE(loopback_listener_held_by("127.0.0.1", port, self));
}

// Tables made by hand, as GetExtendedTcpTable lays them out: which listeners take a connection to
// 127.0.0.1 on a port, whoever the system says holds them.
struct Listener {
  const char* address;  // IPv4 for the first table, "::" or "::1" for the second
  std::uint16_t port;
  std::uint32_t owner;
};

std::vector<unsigned char> v4_table(const std::vector<Listener>& rows) {
  std::vector<unsigned char> bytes(offsetof(MIB_TCPTABLE_OWNER_PID, table) + rows.size() * sizeof(MIB_TCPROW_OWNER_PID));
  auto* table = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(bytes.data());
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    in_addr at{};
    ::inet_pton(AF_INET, rows[i].address, &at);
    table->table[i].dwState = MIB_TCP_STATE_LISTEN;
    table->table[i].dwLocalAddr = at.s_addr;
    table->table[i].dwLocalPort = htons(rows[i].port);
    table->table[i].dwOwningPid = rows[i].owner;
  }
  return bytes;
}

std::vector<unsigned char> v6_table(const std::vector<Listener>& rows) {
  std::vector<unsigned char> bytes(offsetof(MIB_TCP6TABLE_OWNER_PID, table) + rows.size() * sizeof(MIB_TCP6ROW_OWNER_PID));
  auto* table = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(bytes.data());
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ::inet_pton(AF_INET6, rows[i].address, table->table[i].ucLocalAddr);
    table->table[i].dwState = MIB_TCP_STATE_LISTEN;
    table->table[i].dwLocalPort = htons(rows[i].port);
    table->table[i].dwOwningPid = rows[i].owner;
  }
  return bytes;
}

TEST(ListenerOwnerTables, TheListenersThatTakeTheConnectionDecide) {
  constexpr std::uint32_t own = 4100;
  constexpr std::uint32_t other = 5200;
  struct Case {
    const char* what;
    std::vector<Listener> v4;
    std::vector<Listener> v6;
    bool held;
  };
  const std::vector<Case> cases = {
      {"the own listener on the loopback address", {{"127.0.0.1", 9090, own}}, {}, true},
      {"the own listener on every address", {{"0.0.0.0", 9090, own}}, {}, true},
      {"another's listener", {{"127.0.0.1", 9090, other}}, {}, false},
      {"the own one and another's on every address", {{"127.0.0.1", 9090, own}, {"0.0.0.0", 9090, other}}, {}, false},
      {"the own one on another port only", {{"127.0.0.1", 9091, own}}, {}, false},
      {"the own one on another loopback address only", {{"127.0.0.2", 9090, own}}, {}, false},
      {"nobody listens", {}, {}, false},
      {"a row that names no owner", {{"127.0.0.1", 9090, 0}}, {}, false},
      {"only the own dual-stack listener", {}, {{"::", 9090, own}}, true},
      {"only another's dual-stack listener", {}, {{"::", 9090, other}}, false},
      {"an IPv6 loopback listener takes no IPv4 connection", {}, {{"::1", 9090, own}}, false},
      {"the IPv4 listener goes before a dual-stack one", {{"127.0.0.1", 9090, other}}, {{"::", 9090, own}}, false},
  };
  for (const auto& c : cases) {
    const auto owners = win::listener_owners_in(v4_table(c.v4), v6_table(c.v6), "127.0.0.1", 9090);
    EXPECT_EQ(win::all_held_by(owners, own), c.held) << c.what;
  }
  // A pid of 0 (none known) holds nothing, not even where every row names no owner.
  EXPECT_FALSE(win::all_held_by(win::listener_owners_in(v4_table({{"127.0.0.1", 9090, 0}}), {}, "127.0.0.1", 9090), 0));
  // A table cut short reads as the rows it has room for, not past its end.
  auto cut = v4_table({{"127.0.0.1", 9090, other}, {"0.0.0.0", 9090, own}});
  cut.resize(cut.size() - sizeof(MIB_TCPROW_OWNER_PID));
  EXPECT_EQ(win::listener_owners_in(cut, {}, "127.0.0.1", 9090), std::vector<std::uint32_t>{other});
  EXPECT_TRUE(win::listener_owners_in({}, {}, "127.0.0.1", 9090).empty());
  EXPECT_TRUE(win::listener_owners_in(v4_table({{"127.0.0.1", 9090, own}}), {}, "not an address", 9090).empty());
}

}  // namespace
}  // namespace pelio::platform
