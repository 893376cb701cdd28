// The helper service's channel on Linux: a Unix-domain stream socket. The socket file is open
// to everyone (0666) inside a folder only its owner can change (0755), so no other user can
// replace or remove it; who may talk to the service is decided per connection from the peer's
// credentials (SO_PEERCRED), by the caller.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ipc_listener.h"
#include "platform/linux/fd.h"

namespace pelio::platform {

IpcStopSignal::IpcStopSignal() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

IpcStopSignal::~IpcStopSignal() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void IpcStopSignal::raise() {
  raised_.store(true);
  // The counter is never read back, so the descriptor stays readable for every later wait.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(static_cast<int>(handle_), &one, sizeof one);
}

namespace {

std::unexpected<IpcFailure> failure(std::string operation, int code = errno) {
  return std::unexpected(IpcFailure{std::move(operation), code});
}

// Waits until `fd` is ready for `events`, the stop signal is raised or `timeout` (negative: no
// limit) has passed. Returns 0 when ready, otherwise the error number to report.
int wait_ready(int fd, short events, const IpcStopSignal& stop, int timeout_ms) {
  pollfd fds[2] = {{fd, events, 0}, {static_cast<int>(stop.native_handle()), POLLIN, 0}};
  for (;;) {
    if (stop.raised()) return EINTR;
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ETIMEDOUT;
    if (fds[1].revents != 0) return EINTR;
    return 0;
  }
}

int millis(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), 24 * 3600 * 1000));
}

class SocketConnection final : public IpcConnection {
 public:
  SocketConnection(UniqueFd fd, PeerCredentials peer, std::shared_ptr<const IpcStopSignal> stop)
      : fd_(std::move(fd)), peer_(peer), stop_(std::move(stop)) {}

  ~SocketConnection() override { ::shutdown(fd_.get(), SHUT_RDWR); }

  const PeerCredentials& peer() const override { return peer_; }

  IpcResult<std::string> read_once(std::size_t limit, std::chrono::milliseconds timeout) override {
    if (const int err = wait_ready(fd_.get(), POLLIN, *stop_, millis(timeout)); err != 0) return failure("read", err);
    std::string buffer(limit, '\0');
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failure("read");
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
  }

  IpcResult<void> write_all(std::string_view bytes, std::chrono::milliseconds timeout) override {
    while (!bytes.empty()) {
      if (const int err = wait_ready(fd_.get(), POLLOUT, *stop_, millis(timeout)); err != 0) {
        return failure("write", err);
      }
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return failure("write");
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // A stream socket keeps no user-space buffer: what send() took is the peer's to read.
  void flush() override {}

 private:
  UniqueFd fd_;
  PeerCredentials peer_;
  std::shared_ptr<const IpcStopSignal> stop_;
};

class SocketListener final : public IpcListener {
 public:
  SocketListener(UniqueFd fd, std::filesystem::path path, std::shared_ptr<const IpcStopSignal> stop)
      : fd_(std::move(fd)), path_(std::move(path)), stop_(std::move(stop)) {}

  ~SocketListener() override {
    fd_.reset();
    ::unlink(path_.c_str());
  }

  IpcResult<std::unique_ptr<IpcConnection>> accept() override {
    for (;;) {
      if (const int err = wait_ready(fd_.get(), POLLIN, *stop_, -1); err != 0) return failure("accept", err);
      UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        // A client that gave up between the wake-up and the accept is no failure of ours.
        if (errno == EAGAIN || errno == ECONNABORTED || errno == EINTR) continue;
        return failure("accept");
      }
      ucred cred{};
      socklen_t size = sizeof cred;
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return failure("getsockopt");
      const PeerCredentials peer{static_cast<std::uint32_t>(cred.uid), static_cast<std::uint32_t>(cred.gid),
                                 static_cast<std::int32_t>(cred.pid)};
      return std::make_unique<SocketConnection>(std::move(conn), peer, stop_);
    }
  }

  int native() const { return fd_.get(); }

  std::string access_text() const override {
    return "socket " + path_.string() + " mode 0666 in folder mode 0755 owned by uid " + std::to_string(::geteuid());
  }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  std::shared_ptr<const IpcStopSignal> stop_;
};

// Creates the socket's folder when missing (mode 0755, whatever the umask). A folder that is
// already there must belong to this process's user and be writable by nobody else; it is
// never changed, so a socket path in a shared folder cannot loosen that folder.
IpcResult<void> prepare_folder(const std::filesystem::path& folder) {
  const bool created = ::mkdir(folder.c_str(), 0755) == 0;
  if (!created && errno != EEXIST) return failure("mkdir");
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return failure("open folder");
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return failure("stat folder");
  if (st.st_uid != ::geteuid() || (!created && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    return failure("folder owner", EPERM);
  }
  if (created && ::fchmod(dir.get(), 0755) != 0) return failure("chmod folder");
  return {};
}

}  // namespace

IpcResult<std::unique_ptr<IpcListener>> open_ipc_listener(const std::filesystem::path& path,
                                                          std::shared_ptr<const IpcStopSignal> stop) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return failure("bind", ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.native().size());

  if (auto prepared = prepare_folder(path.parent_path()); !prepared) return std::unexpected(prepared.error());

  // A socket left behind by an earlier run is replaced; anything else at the path is not ours.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return failure("unlink", EEXIST);
    if (::unlink(path.c_str()) != 0) return failure("unlink");
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failure("socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failure("bind");
  auto listener = std::make_unique<SocketListener>(std::move(fd), path, std::move(stop));
  // Until this chmod the socket has the umask's mode, which only keeps clients out for a moment.
  if (::chmod(path.c_str(), 0666) != 0) return failure("chmod");
  // Room for a burst of clients while the server admits them; a short queue would let a few
  // idle connections make every other client's connect fail.
  if (::listen(listener->native(), SOMAXCONN) != 0) return failure("listen");
  return listener;
}

}  // namespace pelio::platform
