#pragma once
// Plain IPv4 TCP sockets with deadlines, for the small servers and probes that must control every
// byte they send (the pairing server's exact header order, the TV scan's short request). Every
// wait ends at its deadline, so a silent or stalled peer never holds a thread for longer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pelio::platform {

using Deadline = std::chrono::steady_clock::time_point;

class TcpConnection {
 public:
  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  // Connects to `ipv4_address`:`port`; a connection not made by `deadline` is a time-out
  // (std::errc::timed_out).
  static std::expected<TcpConnection, std::error_code> connect(const std::string& ipv4_address, std::uint16_t port,
                                                               Deadline deadline);

  // Reads what has arrived, waiting until `deadline` for the first byte: the count read, 0 once the
  // peer has closed its side.
  std::expected<std::size_t, std::error_code> read_some(char* buffer, std::size_t size, Deadline deadline);
  // Sends all of `data` by `deadline`.
  std::expected<void, std::error_code> write_all(std::string_view data, Deadline deadline);
  // Ends the sending side; the peer reads the end of the stream once it has everything sent.
  void shutdown_send();
  // Ends both directions at once: a read or write waiting on this connection in another thread
  // returns (a read with the end of the stream). The descriptor stays open until destruction.
  void shutdown_both();
  // The peer's IPv4 address as text ("192.168.1.20"); empty when the system no longer knows it.
  std::string peer_address() const;
  // This end's IPv4 address and port as text ("192.168.1.5:38888"); empty when unknown.
  std::string local_address() const;

 private:
  explicit TcpConnection(int fd) : fd_(fd) {}
  friend class TcpListener;
  int fd_ = -1;
};

class TcpListener {
 public:
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();  // closes the listening socket

  // Listens on `ipv4_address`:`port` ("0.0.0.0" for every interface).
  static std::expected<TcpListener, std::error_code> listen(const std::string& ipv4_address, std::uint16_t port);

  // The next connection that arrives within `wait`; none when none did.
  std::expected<std::optional<TcpConnection>, std::error_code> accept(std::chrono::milliseconds wait);
  // Stops taking connections: an accept waiting in another thread returns at once with an error.
  // The port is released when the listener is destroyed.
  void shutdown();

 private:
  explicit TcpListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace pelio::platform
