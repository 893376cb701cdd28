/*
 * Wraps one TCP socket whose blocking calls are bounded by kernel time-outs. connect makes the
 * descriptor and hands it to a BlockingStream, which owns it from then on; -1 means none is held.
 * mark_sent stores a wall-clock moment, and each successful read_some compares the kernel's
 * arrival time of its bytes with it, so the mark must be set before the read it is meant to judge.
 * A wait that runs out comes back as timed_out, apart from the other system errors.
 */
#include "platform/blocking_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/linux/socket_address.h"

namespace pelio::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code timed_out() { return std::make_error_code(std::errc::timed_out); }

timeval to_timeval(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return {};  // zero: the kernel waits without end
  // 1500 ms becomes 1 s and 500000 µs, as the microsecond field must stay below one million.
  return {static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
}

bool set_timeouts(int fd, std::chrono::milliseconds timeout) {
  const timeval value = to_timeval(timeout);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

// Resets the caller's descriptor too, so a second call does nothing and cannot close a number the
// system has since reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

BlockingStream::BlockingStream(BlockingStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      timeout_(other.timeout_),
      mark_ns_(other.mark_ns_),
      arrived_before_mark_(other.arrived_before_mark_) {}
BlockingStream& BlockingStream::operator=(BlockingStream&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    timeout_ = other.timeout_;
    mark_ns_ = other.mark_ns_;
    arrived_before_mark_ = other.arrived_before_mark_;
  }
  return *this;
}
BlockingStream::~BlockingStream() { close_fd(fd_); }

std::expected<BlockingStream, std::error_code> BlockingStream::connect(const std::string& address,
                                                                       std::uint16_t port,
                                                                       std::chrono::milliseconds timeout) {
  const auto to = numeric_socket_address(address, port);
  if (!to) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int fd = ::socket(to->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  // The stream owns the descriptor from here, so the failed returns below close it. Their error
  // code is built before the stream is destroyed, so that close cannot change errno first.
  BlockingStream stream(fd, timeout.count() > 0 ? timeout : std::chrono::milliseconds(0));
  // The send time-out also bounds a blocking connect: it fails with EINPROGRESS once it runs out.
  if (!set_timeouts(fd, timeout)) return std::unexpected(last_error());
  // A request goes out in one send; waiting for an acknowledgement of an earlier segment would
  // only delay a body that did not fit.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Every read then carries the time its bytes arrived (see read_arrived_before_mark).
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (::connect(fd, to->get(), to->length) != 0) {
    if (errno == EINPROGRESS || errno == EAGAIN) return std::unexpected(timed_out());
    return std::unexpected(last_error());
  }
  return stream;
}

std::expected<void, std::error_code> BlockingStream::set_timeout(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) timeout = std::chrono::milliseconds(0);
  // Saves two system calls when nothing changes. Negative values were turned into 0 above, so -5
  // and 0 count as the same.
  if (timeout == timeout_) return {};
  if (!set_timeouts(fd_, timeout)) return std::unexpected(last_error());
  timeout_ = timeout;
  return {};
}

std::expected<void, std::error_code> BlockingStream::send_all(std::string_view data) {
  while (!data.empty()) {
    // May take only part of the data, so the loop goes on with the rest; the time-out bounds each
    // send, not the whole call. MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a
    // SIGPIPE, which by default ends the process.
    const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timed_out());
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<std::size_t, std::error_code> BlockingStream::read_some(char* buffer, std::size_t size) {
  iovec part{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  for (;;) {
    // Built anew for each try, as recvmsg writes its results into the header, the control length
    // among them.
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd_, &message, 0);
    if (got >= 0) {
      arrived_before_mark_ = false;
      for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec arrived{};
        std::memcpy(&arrived, CMSG_DATA(item), sizeof arrived);
        const std::int64_t arrived_ns = static_cast<std::int64_t>(arrived.tv_sec) * 1'000'000'000 + arrived.tv_nsec;
        // An end of stream, a zero time stamp or an arrival equal to the mark leaves the answer
        // false.
        arrived_before_mark_ = got > 0 && arrived_ns != 0 && arrived_ns < mark_ns_;
      }
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timed_out());
    return std::unexpected(last_error());
  }
}

void BlockingStream::mark_sent() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Taken from the same real-time clock as the socket's time stamps and in nanoseconds like them,
  // so read_some can compare the two directly.
  mark_ns_ = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace pelio::platform
