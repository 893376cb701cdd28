#pragma once
// The client end of the helper service's local channel: one connection per request, one
// request written, one reply read, then the connection is closed. A missing endpoint fails at
// once; a busy one is waited for, up to the caller's bound.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ipc_listener.h"  // IpcFailure, IpcResult

namespace pelio::platform {

class IpcClientConnection {
 public:
  virtual ~IpcClientConnection() = default;  // disconnects
  // Writes all of `bytes`; an interrupted write is resumed.
  virtual IpcResult<void> write_all(std::string_view bytes) = 0;
  // The reply: everything the service sends before it disconnects, cut at `limit` bytes. A
  // service that disconnects without a word gives an empty reply.
  virtual IpcResult<std::string> read_reply(std::size_t limit) = 0;
};

// Connects to the endpoint at `path`; fails at once when no service is there: nothing at the
// path, or (Linux) a socket file nobody listens at, left by a service that died, which fails as
// a missing one (ENOENT) does. While the endpoint has no place for another client (Linux: the
// socket's queue is full, EAGAIN; Windows: every pipe instance is busy, ERROR_PIPE_BUSY) it
// waits for one, up to `wait_for_place` in all, and then fails with that error.
IpcResult<std::unique_ptr<IpcClientConnection>> ipc_connect(const std::filesystem::path& path,
                                                           std::chrono::milliseconds wait_for_place = {});

}  // namespace pelio::platform
