// The client end on Linux: a Unix-domain stream socket. While the service's queue is full
// (another account may fill it with bare connects) a blocking connect waits in the kernel for a
// place, woken by each accept, with the send timeout as its bound; with no bound the connect is
// non-blocking and fails at once with EAGAIN. A socket nobody listens at fails at once, as a
// missing one does. The request and the reply use blocking calls.
//
// The service writes its reply in one piece and disconnects. A stream socket may still hand
// that piece over in parts, so the reply is read up to the service's disconnect (or the limit)
// rather than by a single read.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ipc_client.h"
#include "platform/linux/fd.h"

namespace pelio::platform {
namespace {

std::unexpected<IpcFailure> failure(std::string operation, int code = errno) {
  return std::unexpected(IpcFailure{std::move(operation), code});
}

class SocketClient final : public IpcClientConnection {
 public:
  explicit SocketClient(UniqueFd fd) : fd_(std::move(fd)) {}

  IpcResult<void> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failure("write");
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  IpcResult<std::string> read_reply(std::size_t limit) override {
    std::string reply(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
      const ssize_t n = ::recv(fd_.get(), reply.data() + got, limit - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The service dropped the connection: what arrived so far is the reply (maybe none).
        if (errno == ECONNRESET) break;
        return failure("read");
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    reply.resize(got);
    return reply;
  }

 private:
  UniqueFd fd_;
};

}  // namespace

IpcResult<std::unique_ptr<IpcClientConnection>> ipc_connect(const std::filesystem::path& path,
                                                           std::chrono::milliseconds wait_for_place) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return failure("connect", ENAMETOOLONG);
  std::memcpy(address.sun_path, text.data(), text.size());

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::max(wait_for_place, std::chrono::milliseconds(0));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
    const bool waits = left.count() > 0;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (waits ? 0 : SOCK_NONBLOCK), 0));
    if (!fd) return failure("socket");
    if (waits) {
      const timeval bound{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
      if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) return failure("setsockopt");
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      if (waits) {
        // The bound was the connect's alone; the request's write has none.
        const timeval none{};
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) return failure("setsockopt");
      } else {
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failure("fcntl");
      }
      return std::make_unique<SocketClient>(std::move(fd));
    }
    const int code = errno;
    // Nobody listens at the socket (a service that died and left its file behind, or a file of
    // another kind there): no service, as when the file is missing, and nothing to wait for.
    if (code == ECONNREFUSED) return failure("connect", ENOENT);
    // A full queue that the bound ran out on (EAGAIN), or a signal during the wait: again,
    // within the bound.
    const bool busy = code == EAGAIN || code == EINTR;
    if (!busy || clock::now() >= deadline) return failure("connect", code);
  }
}

}  // namespace pelio::platform
