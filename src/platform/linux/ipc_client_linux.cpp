// The client end on Linux: a Unix-domain stream socket. The connect is non-blocking, so a
// service whose backlog is full (it is busy with another client) fails at once with EAGAIN, as
// a busy endpoint must; the request and the reply then use blocking calls.
//
// The service writes its reply in one piece and disconnects. A stream socket may still hand
// that piece over in parts, so the reply is read up to the service's disconnect (or the limit)
// rather than by a single read.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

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

IpcResult<std::unique_ptr<IpcClientConnection>> ipc_connect(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return failure("connect", ENAMETOOLONG);
  std::memcpy(address.sun_path, text.data(), text.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failure("socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failure("connect");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failure("fcntl");
  return std::make_unique<SocketClient>(std::move(fd));
}

}  // namespace pelio::platform
