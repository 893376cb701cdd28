#include "platform/nonblocking_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/linux/socket_address.h"

namespace pelio::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

void close_handle(std::intptr_t& handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
  handle = -1;
}

}  // namespace

NonBlockingStream::NonBlockingStream(NonBlockingStream&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
NonBlockingStream& NonBlockingStream::operator=(NonBlockingStream&& other) noexcept {
  if (this != &other) {
    close_handle(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}
NonBlockingStream::~NonBlockingStream() { close_handle(handle_); }

std::expected<NonBlockingStream, std::error_code> NonBlockingStream::connect(const std::string& address,
                                                                             std::uint16_t port) {
  const auto to = numeric_socket_address(address, port);
  if (!to) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int fd = ::socket(to->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  NonBlockingStream stream(fd);
  // A request goes out in one send: nothing to gain from holding it for an acknowledgement.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A new connection acknowledges its first answers at once, each in a packet of its own that the
  // kernel delivers to the server in this thread's time; acknowledged with the next request
  // instead, a connection carrying request after request sends two packets a request, not three.
  const int off = 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
  if (::connect(fd, to->get(), to->length) != 0 && errno != EINPROGRESS &&
      errno != EINTR) {
    return std::unexpected(last_error());
  }
  return stream;
}

std::expected<std::size_t, std::error_code> NonBlockingStream::send_some(std::string_view data) {
  for (;;) {
    const ssize_t sent = ::send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    // Also what a send says while the connect is still under way.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(last_error());
  }
}

std::expected<std::size_t, std::error_code> NonBlockingStream::read_some(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(static_cast<int>(handle_), buffer, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::unexpected(last_error());
  }
}

std::expected<bool, std::error_code> NonBlockingStream::connect_ended() const {
  pollfd entry{static_cast<int>(handle_), POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(last_error());
    if (ready == 0) return false;
    break;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return std::unexpected(last_error());
  }
  if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
  return true;
}

ReadinessWait::ReadinessWait(ReadinessWait&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
ReadinessWait& ReadinessWait::operator=(ReadinessWait&& other) noexcept {
  if (this != &other) {
    close_handle(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}
ReadinessWait::~ReadinessWait() { close_handle(handle_); }

std::expected<ReadinessWait, std::error_code> ReadinessWait::create() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return ReadinessWait(fd);
}

std::expected<void, std::error_code> ReadinessWait::watch(const NonBlockingStream& stream, std::uint64_t token) {
  // Edge-triggered, for both directions at once: one registration for the connection's whole
  // life (connect, the request's send, every answer), never changed between requests.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = token;
  if (::epoll_ctl(static_cast<int>(handle_), EPOLL_CTL_ADD, static_cast<int>(stream.handle_), &event) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<std::size_t, std::error_code> ReadinessWait::wait(std::chrono::milliseconds timeout,
                                                                std::span<StreamReady> ready) {
  constexpr std::size_t most = 256;
  epoll_event events[most];
  const int wanted = static_cast<int>(std::min(most, ready.size()));
  if (wanted == 0) return 0;
  const int millis = timeout.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
  for (;;) {
    const int count = ::epoll_wait(static_cast<int>(handle_), events, wanted, millis);
    if (count < 0) {
      if (errno == EINTR) return 0;  // the caller looks at its clock and waits again
      return std::unexpected(last_error());
    }
    for (int i = 0; i < count; ++i) {
      const auto flags = events[i].events;
      ready[static_cast<std::size_t>(i)] =
          StreamReady{events[i].data.u64, (flags & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0,
                      (flags & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0};
    }
    return static_cast<std::size_t>(count);
  }
}

}  // namespace pelio::platform
