#pragma once
// A blocking TCP connection whose waits are bounded by the kernel's own socket time-outs, for a
// client that talks request and answer with a server on this machine: a send is one system call
// and a read is one, with no readiness poll before each (the client polls its controller several
// times a second for as long as it runs, so every call saved counts).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace pelio::platform {

class BlockingStream {
 public:
  BlockingStream(BlockingStream&& other) noexcept;
  BlockingStream& operator=(BlockingStream&& other) noexcept;
  BlockingStream(const BlockingStream&) = delete;
  BlockingStream& operator=(const BlockingStream&) = delete;
  ~BlockingStream();

  // Connects to the numeric IPv4 or IPv6 address `address` (no brackets) on `port`. `timeout`
  // bounds the connect and becomes the time-out of every later send and read; zero or less means
  // none. A connect not made in time is std::errc::timed_out; an address that is no number is
  // std::errc::invalid_argument.
  static std::expected<BlockingStream, std::error_code> connect(const std::string& address, std::uint16_t port,
                                                                std::chrono::milliseconds timeout);

  // Changes the time-out of the next sends and reads (a system call only when it differs).
  std::expected<void, std::error_code> set_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Sends all of `data`; a send that stalls past the time-out is std::errc::timed_out.
  std::expected<void, std::error_code> send_all(std::string_view data);
  // Reads what has arrived, waiting up to the time-out for the first byte: the count read, 0 once
  // the peer has closed its side, std::errc::timed_out when nothing came in time.
  std::expected<std::size_t, std::error_code> read_some(char* buffer, std::size_t size);

  // Marks the moment a request goes out (no system call). A kept connection may hold bytes the
  // peer sent on its own while it sat idle (an unsolicited 408); read as the next request's
  // answer they would be taken for it. Instead of a look at the connection before every request
  // (a system call each time), each read carries the kernel's time of arrival of what it read,
  // and `read_arrived_before_mark` tells whether the last read's bytes were there before the
  // mark, so were no answer to the request sent after it.
  void mark_sent();
  bool read_arrived_before_mark() const { return arrived_before_mark_; }

  // The socket, for questions about the connection itself (who is on its far end).
  std::intptr_t native_handle() const { return fd_; }

 private:
  BlockingStream(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  int fd_ = -1;
  std::chrono::milliseconds timeout_{0};
  std::int64_t mark_ns_ = 0;  // the system clock, as the kernel stamps arrivals
  bool arrived_before_mark_ = false;
};

}  // namespace pelio::platform
