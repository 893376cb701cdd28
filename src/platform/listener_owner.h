#pragma once
// Which process is on the far side of a port of this machine: the client sends its controller
// secret, its changes and its readiness questions only to a controller that its own core holds,
// never to whatever another account (or another program) put on the same address.

#include <cstdint>
#include <optional>
#include <string>

namespace pelio::platform {

// Whether the TCP listener that takes connections made to the numeric IPv4 loopback address
// `address` on `port` is a socket of process `pid`. Listeners on that address and on 0.0.0.0
// count, all of them (several only when one account shares the port among its own sockets);
// one on [::] only when there is no IPv4 one, since then it is the one that takes the
// connection. False when there is none, or any of them belongs to another process.
//   Linux: the listeners from /proc/net/tcp and /proc/net/tcp6 (readable by every account); a
//     listener is the process's when its socket is among the process's open descriptors
//     (/proc/PID/fd, readable for the account's own processes only).
//   Windows: the owning process of each listener, from the system's TCP table.
bool loopback_listener_held_by(const std::string& address, std::uint16_t port, std::uint32_t pid);

// Whether the far end of the loopback TCP connection `socket` (connected by this process,
// nothing sent on it yet) is on the side of process `pid`.
//   Linux: the kernel keeps no process for a connection that is not yet accepted, only the
//     account that made its listener: the far end must have been made by the account this
//     process runs as. With loopback_listener_held_by asked for the same port, that rules out
//     every other account, whatever changed hands between the two questions.
//   Windows: the far end's owning process, from the system's TCP table, must be `pid`.
bool connection_far_end_held_by(std::intptr_t socket, std::uint32_t pid);

// The same question answered by account: whether every such listener (at least one) was made
// by the account this process runs as.
//   Linux: the uid column of /proc/net/tcp{,6}.
//   Windows: the owning process's user is this process's.
bool loopback_listener_of_own_account(const std::string& address, std::uint16_t port);

// Who holds the listeners of a core the helper service runs as `core_pid`: the process that
// holds its controller address and the one that holds its proxy port, each none when the client
// cannot name a process and goes by the account instead.
//   Linux: none for both. The core runs as the client's account but keeps a capability the
//     account lacks (CAP_NET_ADMIN), so the account may not read its descriptors; its listeners
//     are the account's own (loopback_listener_of_own_account), as the service made it.
//   Windows: the service's own process (from the service manager), whose relay holds the
//     account's controller address, and the core itself for the proxy port.
struct ServiceCoreHolders {
  std::optional<std::uint32_t> controller;
  std::optional<std::uint32_t> proxy_port;
};
ServiceCoreHolders service_core_holders(std::uint32_t core_pid);

}  // namespace pelio::platform
