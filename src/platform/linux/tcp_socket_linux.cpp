/*
 * Offers IPv4 TCP calls that seem to block but obey a deadline, on top of non-blocking sockets.
 * Reads and writes are tried first, and only when the kernel has nothing to give or no room does
 * wait_for poll before the next try; accepting polls first. A connection and a listener each own
 * one descriptor, handed over by moves and closed on destruction, with -1 for none. Failures come
 * back as error codes, a missed deadline as timed_out, except that accept reports an empty
 * optional.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace pelio::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code timed_out() { return std::make_error_code(std::errc::timed_out); }

// Waits for `events` on `fd` until `deadline`: true when ready, false on time-out.
std::expected<bool, std::error_code> wait_for(int fd, short events, Deadline deadline) {
  // The time left is worked out anew on each pass, so interrupting signals cannot stretch the
  // wait.
  for (;;) {
    // The cast drops the fraction: with 2.7 ms left it gives 2, and poll gets 3. The cap keeps the
    // value within poll's int, and a longer wait takes several passes. After the deadline the
    // time-out is 0, so a socket that is already ready still counts as ready.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Round up, so a wait never ends a little before its deadline and spins.
    const int timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, timeout);
    // POLLERR and POLLHUP also end up here, since poll reports them unasked; the caller's next
    // call on the socket brings out the error.
    if (ready > 0) return true;
    if (ready == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<sockaddr_in, std::error_code> ipv4_address(const std::string& text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  return address;
}

// Resetting to -1 makes a second call harmless.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  // Without this check a self-move would close the descriptor and lose it.
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
TcpConnection::~TcpConnection() { close_fd(fd_); }

std::string TcpConnection::peer_address() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  // A moved-from object holds -1, so the call fails and the result is an empty string.
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

std::string TcpConnection::local_address() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return {};
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::expected<TcpConnection, std::error_code> TcpConnection::connect(const std::string& ipv4_address_text,
                                                                     std::uint16_t port, Deadline deadline) {
  auto address = ipv4_address(ipv4_address_text, port);
  if (!address) return std::unexpected(address.error());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  // From here the object owns the descriptor, so every early return closes it. The returned error
  // is built before that close can change errno.
  TcpConnection connection(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(last_error());
    auto ready = wait_for(fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
    // Writable only means that the attempt has ended, well or badly; SO_ERROR tells which.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return std::unexpected(last_error());
    if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
  }
  return connection;
}

std::expected<std::size_t, std::error_code> TcpConnection::read_some(char* buffer, std::size_t size,
                                                                      Deadline deadline) {
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    // Zero is passed on as a success: for a non-zero size it means the peer has ended its sending
    // side.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    auto ready = wait_for(fd_, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
  }
}

// The one deadline covers all of the data, not each send. After an error, a leading part may
// already have been sent.
std::expected<void, std::error_code> TcpConnection::write_all(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE; SIGPIPE would by default end
    // the process.
    const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      // The kernel may take only a part: if it takes 4 of 10 bytes, the next pass offers the last
      // 6.
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    auto ready = wait_for(fd_, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timed_out());
  }
  return {};
}

// The peer reads the end of the stream, while this side can still receive.
void TcpConnection::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

// The descriptor stays open and owned, so its number cannot be reused while another thread is
// still waiting on it.
void TcpConnection::shutdown_both() { ::shutdown(fd_, SHUT_RDWR); }

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
TcpListener::~TcpListener() { close_fd(fd_); }

std::expected<TcpListener, std::error_code> TcpListener::listen(const std::string& ipv4_address_text,
                                                                std::uint16_t port) {
  auto address = ipv4_address(ipv4_address_text, port);
  if (!address) return std::unexpected(address.error());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  TcpListener listener(fd);
  // Connections of an earlier server still waiting out their close must not keep the port; on
  // Linux this never lets two sockets listen on one port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(last_error());
  }
  if (::listen(fd, 64) != 0) return std::unexpected(last_error());
  return listener;
}

// Wakes a thread waiting in accept: poll reports the listener, accept4 fails with EINVAL, and
// accept returns that as an error instead of an empty optional.
void TcpListener::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::expected<std::optional<TcpConnection>, std::error_code> TcpListener::accept(std::chrono::milliseconds wait) {
  auto ready = wait_for(fd_, POLLIN, std::chrono::steady_clock::now() + wait);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::optional<TcpConnection>{};
  // Linux does not pass the listener's flags on to the new socket, so they are set again here. The
  // listener itself is non-blocking, so a connection that vanished after the poll cannot make this
  // call hang.
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // The peer gave up between the wake-up and the accept, or a transient shortage: no connection.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR || errno == EPROTO ||
        errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      return std::optional<TcpConnection>{};
    }
    return std::unexpected(last_error());
  }
  return std::optional<TcpConnection>(TcpConnection(fd));
}

}  // namespace pelio::platform
