#pragma once
// Non-blocking TCP connections to a server on this machine, and the wait for any of them to be
// ready, for one thread that drives thousands of requests at once (a delay test of every node
// sends one request per node at the same moment). No call here ever blocks: a send or read that
// cannot go on says so, and the thread waits on all its connections at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace pelio::platform {

class NonBlockingStream {
 public:
  NonBlockingStream(NonBlockingStream&& other) noexcept;
  NonBlockingStream& operator=(NonBlockingStream&& other) noexcept;
  NonBlockingStream(const NonBlockingStream&) = delete;
  NonBlockingStream& operator=(const NonBlockingStream&) = delete;
  ~NonBlockingStream();

  // Starts a connect to the numeric IPv4 or IPv6 address `address` (no brackets) on `port`; it
  // goes on while the caller does other work. Its outcome shows in the first send: a refused
  // connect fails that send with the connect's error. An address that is no number is
  // std::errc::invalid_argument; no descriptor left is std::errc::too_many_files_open (or
  // too_many_files_open_in_system).
  static std::expected<NonBlockingStream, std::error_code> connect(const std::string& address, std::uint16_t port);

  // Sends what the connection takes now: the count sent, 0 while the connect is under way or the
  // send buffer is full (wait for the stream to be writable).
  std::expected<std::size_t, std::error_code> send_some(std::string_view data);
  // Reads what has arrived: the count read, 0 once the peer has closed its side,
  // std::errc::resource_unavailable_try_again when nothing is there yet.
  std::expected<std::size_t, std::error_code> read_some(char* buffer, std::size_t size);

  // Whether the connect has ended, without waiting: true once it succeeded, false while it is
  // under way; the connect's error when it failed.
  std::expected<bool, std::error_code> connect_ended() const;
  // The socket, for questions about the connection itself (who is on its far end).
  std::intptr_t native_handle() const { return handle_; }

 private:
  friend class ReadinessWait;
  explicit NonBlockingStream(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// What a wait found ready. Readiness is reported as edges: once reported, a stream is reported
// again only when something new happens on it (more bytes, room to send, its end), so the caller
// reads and sends until the stream says it cannot go on before it waits again.
struct StreamReady {
  std::uint64_t token = 0;
  bool readable = false;  // bytes, the end of the stream or an error to read
  bool writable = false;  // room to send, or the connect has ended (either way)
};

class ReadinessWait {
 public:
  ReadinessWait(ReadinessWait&& other) noexcept;
  ReadinessWait& operator=(ReadinessWait&& other) noexcept;
  ReadinessWait(const ReadinessWait&) = delete;
  ReadinessWait& operator=(const ReadinessWait&) = delete;
  ~ReadinessWait();

  static std::expected<ReadinessWait, std::error_code> create();

  // Watches `stream` for reading and writing, naming it `token` in what `wait` reports. A stream
  // stops being watched when it is destroyed.
  std::expected<void, std::error_code> watch(const NonBlockingStream& stream, std::uint64_t token);
  // Waits up to `timeout` (zero: only looks) for watched streams to become ready and fills
  // `ready` from its start: the count filled, 0 when the time ran out.
  std::expected<std::size_t, std::error_code> wait(std::chrono::milliseconds timeout, std::span<StreamReady> ready);

 private:
  explicit ReadinessWait(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace pelio::platform
