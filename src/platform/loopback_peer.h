#pragma once
// What the loopback bridge may learn of a connection before it reads a byte of it: whose it is
// (another local account's connections get a few places of their own, so they cannot take the
// ones the user's own browser needs) and waits with a time limit on its socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pelio::platform {

enum class PeerAccount {
  Own,      // made by a process of the account this process runs as
  Other,    // made by another account, or gone before it could be told
  Unknown,  // the system does not say (Windows): treated as the account's own
};

// The account behind the far end of the accepted loopback TCP connection `socket` (IPv4).
PeerAccount loopback_peer_account(std::intptr_t socket);

// Waits up to `wait` until `socket` can be read (or written, with `for_write`): 1 when it can,
// 0 at the end of the wait, -1 on an error (a closed socket counts as readable).
int wait_socket(std::intptr_t socket, bool for_write, std::chrono::milliseconds wait);

// Sends what `socket` takes of `data` at once, without waiting for room: the count sent (0 when
// it takes nothing now), or -1 when the connection failed or the peer closed it. Never raises a
// signal. On Windows it leaves the socket non-blocking, so every later send on it must be one of
// these.
std::ptrdiff_t send_now(std::intptr_t socket, const char* data, std::size_t size);

// Reads what has arrived on `socket` without waiting: the count read, 0 when nothing is there
// now, or -1 when the peer has closed its side or the connection failed.
std::ptrdiff_t receive_now(std::intptr_t socket, char* data, std::size_t size);

// Waits for any of many sockets to become readable, for the one thread that watches connections
// which have not sent a whole request yet; wake() ends a wait early, from any thread.
class SocketWatch {
 public:
  // Throws std::system_error when the system gives nothing to wake a wait with.
  SocketWatch();
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Waits up to `wait` until one of `sockets` can be read (a closed or failed one counts) or
  // wake() is called, and marks in `readable` (as long as `sockets`) which can: the count
  // marked, 0 after a wake or at the end of the wait, -1 when the wait failed. A negative entry
  // (-1) is skipped and never marked.
  int wait(std::span<const std::intptr_t> sockets, std::span<std::uint8_t> readable, std::chrono::milliseconds wait);
  // Ends the current or the next wait. Wakes do not add up: one wait ends for any number.
  void wake();

 private:
  std::intptr_t wake_handle_;
};

// Options for a listening socket that must be the port's only listener: a port that connections
// of an earlier run still hold while they close may be taken again, but never one that another
// socket listens on (no sharing of the port, which would split the connections between both).
void set_sole_listener_options(std::intptr_t socket);

// Lets the listening `socket` queue up to `connections` not yet accepted, so a burst of
// connections (another account's flood) does not drop the page's own while the server accepts.
void widen_listen_queue(std::intptr_t socket, int connections);

// Ends both directions of `socket` (it stays open until closed).
void shutdown_socket_both(std::intptr_t socket);
// Ends the sending side of `socket`: the peer reads the end after what was sent.
void shutdown_socket_send(std::intptr_t socket);

}  // namespace pelio::platform
