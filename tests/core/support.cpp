/*
 * Small loopback servers and a socket client let tests run real network exchanges inside one
 * process, next to a log recorder and a launcher for the core process. Each server binds and
 * listens in its constructor, then hands the descriptor to an accept thread, so its port can be
 * used as soon as construction returns. Accepted descriptors, recorded requests and log lines are
 * shared between threads under a mutex. Server destructors shut the listener down to wake the
 * accept thread, join it, and only then close the descriptor. Timed socket reads poll against one
 * fixed deadline.
 */
#include "core/support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

namespace pelio::test {

CoreDoubleProcess start_core_double(const std::string& yaml, const std::optional<std::string>& script,
                                    CoreDoubleProcess::Wait wait) {
  auto core = CoreDoubleProcess::start({core_double_program(), yaml, script, wait});
  // Throwing ends the test at setup, so callers never hold a process that failed to start.
  if (!core) throw std::runtime_error(core.error());
  return std::move(*core);
}

struct LogRecorder::Pipeline : LogPipeline {
  bool enabled(LogLevel, std::string_view) const override { return true; }
  void write(const LogEvent& event) override {
    std::lock_guard lock(mutex);
    // The strings are copied because the recorded lines outlive the event.
    lines.push_back(LoggedLine{event.level, std::string(event.target), std::string(event.message)});
  }
  mutable std::mutex mutex;
  std::vector<LoggedLine> lines;
};

// Ownership is shared with the installed logger, and the destructor installs null to stop
// recording.
LogRecorder::LogRecorder() : pipeline_(std::make_shared<Pipeline>()) { install_log_pipeline(pipeline_); }
LogRecorder::~LogRecorder() { install_log_pipeline(nullptr); }

std::vector<LoggedLine> LogRecorder::lines() const {
  std::lock_guard lock(pipeline_->mutex);
  return pipeline_->lines;
}

std::vector<std::string> LogRecorder::matching(LogLevel level, const std::string& part) const {
  std::vector<std::string> out;
  // lines() returns a copy, so the search runs without the lock and logging can go on meanwhile.
  for (const auto& line : lines()) {
    if (line.level == level && line.message.find(part) != std::string::npos) out.push_back(line.message);
  }
  return out;
}

namespace {

// A listening socket on `address` port 0; gives the fd and the bound port.
std::pair<int, std::uint16_t> listen_any(const std::string& address) {
  // Zeroed storage leaves the port at 0, which makes the kernel pick a free one at bind.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.find(':') != std::string::npos) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &sin->sin_addr);
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0) {
    throw std::runtime_error("cannot listen on " + address);
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  // getsockname has overwritten storage with the bound address, whose port is in network byte
  // order.
  const std::uint16_t port = storage.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                                           : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return {fd, port};
}

// Returns true also on hangup or socket error, which the caller's recv then reports. The remaining
// time is recomputed on each pass, so an interrupted poll does not extend the deadline. Under one
// millisecond left truncates to 0 and counts as expired.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

EchoServer::EchoServer(const std::string& address) {
  std::tie(fd_, port_) = listen_any(address);
  thread_ = std::thread([this] {
    while (true) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++accepted_;
      {
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
      }
      // The detached thread captures only the descriptor, not the server, so it may outlive the
      // object.
      std::thread([client] {
        char buffer[4096];
        while (true) {
          const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          if (::send(client, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
        }
        ::shutdown(client, SHUT_WR);
      }).detach();
    }
  });
}

EchoServer::~EchoServer() {
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  std::lock_guard lock(mutex_);
  // The echo threads end when their peers close; the sockets are shut so they do.
  for (const int client : clients_) ::shutdown(client, SHUT_RDWR);
}

RawHttpServer::RawHttpServer(std::string answer) {
  std::tie(fd_, port_) = listen_any("127.0.0.1");
  thread_ = std::thread([this, answer = std::move(answer)] {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    Socket socket(client);
    const std::string head = socket.read_head();
    {
      // Stored before the answer goes out, so a client that has the answer can already see its
      // request through request().
      std::lock_guard lock(mutex_);
      request_ = head;
    }
    socket.send_text(answer);
  });
}

RawHttpServer::~RawHttpServer() {
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::string RawHttpServer::request() const {
  std::lock_guard lock(mutex_);
  return request_;
}

ScriptedHttpServer::ScriptedHttpServer(std::vector<std::vector<Step>> connections, const std::string& address)
    : connections_(std::move(connections)) {
  std::tie(fd_, port_) = listen_any(address);
  thread_ = std::thread([this] {
    for (std::size_t n = 0;; ++n) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++accepted_;
      // Held to the end of the iteration, covering both clients_ and workers_.
      std::lock_guard lock(mutex_);
      clients_.push_back(client);
      // With two scripted connections, n = 0 and 1 get workers; n = 2 is shut down at once, though
      // accepted_ has counted it.
      if (n >= connections_.size()) {
        ::shutdown(client, SHUT_RDWR);
        continue;
      }
      // The worker keeps a reference into connections_, which must not change after construction.
      workers_.emplace_back([this, client, n] { serve(client, connections_[n]); });
    }
  });
}

void ScriptedHttpServer::serve(int client, const std::vector<Step>& steps) {
  // The duplicate lets this Socket close its own descriptor while the number in clients_ stays
  // valid for the destructor. Both refer to one connection, so ending it here takes shutdown;
  // closing the duplicate alone would leave it open.
  const Socket socket(::dup(client));
  constexpr auto patience = std::chrono::seconds(30);
  for (const auto& step : steps) {
    std::string request = socket.read_head(patience);
    // read_head returns what it has on timeout or end of stream, so the missing blank line marks
    // an incomplete request.
    if (!request.ends_with("\r\n\r\n")) return;
    // The body, by its Content-Length (the only framing the client sends).
    const auto field = request.find("Content-Length: ");
    // The field name with its colon and space is 16 characters, and stoul stops at the first
    // non-digit, ignoring later headers.
    if (field != std::string::npos) request += socket.read_exact(std::stoul(request.substr(field + 16)), patience);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (!socket.send_text(step.answer)) return;
    if (step.after == After::Close) {
      ::shutdown(socket.fd(), SHUT_RDWR);
      return;
    }
    if (step.after == After::Stall) {
      socket.wait_closed(patience);
      return;
    }
  }
  // Waits for one more request or for the client to close; that request is neither recorded nor
  // answered.
  socket.read_head(patience);
  ::shutdown(socket.fd(), SHUT_RDWR);
}

ScriptedHttpServer::~ScriptedHttpServer() {
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  // Workers waiting on a connection the client still holds end once it is shut.
  for (const int client : clients_) ::shutdown(client, SHUT_RDWR);
  // The accept thread has ended, so the lists no longer change and need no lock. Holding mutex_
  // here could deadlock with a worker recording its request.
  for (auto& worker : workers_) worker.join();
  for (const int client : clients_) ::close(client);
}

std::vector<std::string> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check, self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaving -1 behind keeps the moved-from object's destructor from closing the descriptor.
int Socket::release() { return std::exchange(fd_, -1); }

bool Socket::send_text(const std::string& text) const {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would kill the test process.
    const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Socket::read_exact(std::size_t size, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buffer[4096];
  while (out.size() < size) {
    if (!wait_readable(fd_, deadline)) return {};
    // The cap leaves later bytes in the socket for the next read: for size 5000, a full first read
    // of 4096 is followed by one of at most 904.
    const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
    if (got <= 0) return {};
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::string Socket::read_head(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char c = 0;
  while (!out.ends_with("\r\n\r\n")) {
    if (!wait_readable(fd_, deadline)) return out;
    // One byte at a time, so nothing after the blank line is consumed and a body can still be read
    // by read_exact.
    if (::recv(fd_, &c, 1, 0) != 1) return out;
    out.push_back(c);
  }
  return out;
}

// Incoming data is discarded while waiting; a receive error such as a reset counts as closed too.
bool Socket::wait_closed(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (wait_readable(fd_, deadline)) {
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return true;
  }
  return false;
}

Socket connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return Socket();
  }
  return Socket(fd);
}

SocksResult socks5_connect(std::uint16_t proxy_port, SocksAddress kind, const std::string& host, std::uint16_t port) {
  SocksResult result;
  result.socket = connect_loopback(proxy_port);
  if (!result.socket.valid()) return result;
  // The greeting offers one method, no authentication. The explicit length is needed because the
  // text contains a zero byte.
  if (!result.socket.send_text(std::string("\x05\x01\x00", 3))) return result;
  if (result.socket.read_exact(2) != std::string("\x05\x00", 2)) return result;
  std::string request("\x05\x01\x00", 3);
  switch (kind) {
    case SocksAddress::IPv4: {
      unsigned char address[4];
      inet_pton(AF_INET, host.c_str(), address);
      request.push_back('\x01');
      request.append(reinterpret_cast<const char*>(address), 4);
      break;
    }
    case SocksAddress::IPv6: {
      unsigned char address[16];
      inet_pton(AF_INET6, host.c_str(), address);
      request.push_back('\x04');
      request.append(reinterpret_cast<const char*>(address), 16);
      break;
    }
    case SocksAddress::Domain:
      request.push_back('\x03');
      // The length is a single byte, so the host must not exceed 255 bytes.
      request.push_back(static_cast<char>(host.size()));
      request.append(host);
      break;
  }
  // High byte first: port 8080 is sent as 0x1F, 0x90.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  if (!result.socket.send_text(request)) return result;
  const std::string head = result.socket.read_exact(4);
  if (head.size() != 4) return result;
  result.reply = static_cast<unsigned char>(head[1]);
  // The bound address and port follow: 16 + 2 bytes for IPv6, 4 + 2 for IPv4. They are read off so
  // that the next read on the socket starts at tunnelled data.
  const std::size_t rest = head[3] == '\x04' ? 18 : 6;
  if (result.socket.read_exact(rest).size() != rest) result.reply = -1;
  return result;
}

}  // namespace pelio::test
