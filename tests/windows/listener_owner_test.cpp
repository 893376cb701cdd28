// Whose listener takes a loopback port, and whose far end a connection has, from the system's TCP
// table: this process's own listener and connection, and a port nothing listens on.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/listener_owner.h"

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
  if (!table_names_owners(port)) {
    ::closesocket(listener);
    GTEST_SKIP() << "the system's TCP table names no owning processes here (Wine)";
  }
  const auto self = static_cast<std::uint32_t>(::GetCurrentProcessId());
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

}  // namespace
}  // namespace pelio::platform
