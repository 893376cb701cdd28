#pragma once
// The client end of the helper service's local channel: one connection per request, one
// request written, one reply read, then the connection is closed. A missing or busy endpoint
// fails at once; there is no waiting for the service and no retry here.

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

// Connects to the endpoint at `path`; fails at once when nothing listens there or the service
// is busy with another client.
IpcResult<std::unique_ptr<IpcClientConnection>> ipc_connect(const std::filesystem::path& path);

}  // namespace pelio::platform
