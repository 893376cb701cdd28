#pragma once
// The server end of the helper service's local channel: one listener that hands out
// connections, each carrying one request and one reply. Every blocking step can be
// cut short by an IpcStopSignal, so the service's stop never waits on a client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pelio::platform {

// A failed step of the channel: the operating-system call and its error number. Waits that were
// cut short by the stop signal fail with EINTR, reads that saw no data in time with ETIMEDOUT
// (on Windows: ERROR_OPERATION_ABORTED and WAIT_TIMEOUT, the call named as the Win32 function).
struct IpcFailure {
  std::string operation;
  int code = 0;
};

template <typename T>
using IpcResult = std::expected<T, IpcFailure>;

// Who is on the other end of a connection, as the kernel recorded it at connect time. On Windows
// the uid is the number of the client's account (platform/windows/account_ids.h) and gid is 0.
struct PeerCredentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int32_t pid = 0;
};

// Raised once by the service's stop; interrupts every wait of the listeners and connections
// that were given it, now and later.
class IpcStopSignal {
 public:
  IpcStopSignal();
  ~IpcStopSignal();
  IpcStopSignal(const IpcStopSignal&) = delete;
  IpcStopSignal& operator=(const IpcStopSignal&) = delete;

  void raise();
  bool raised() const { return raised_.load(); }
  std::intptr_t native_handle() const { return handle_; }

 private:
  std::intptr_t handle_;
  std::atomic<bool> raised_{false};
};

class IpcConnection {
 public:
  virtual ~IpcConnection() = default;  // disconnects
  virtual const PeerCredentials& peer() const = 0;
  // One read of at most `limit` bytes, waiting at most `timeout` for data; an empty result
  // means the peer closed its end without writing.
  virtual IpcResult<std::string> read_once(std::size_t limit, std::chrono::milliseconds timeout) = 0;
  // Writes all of `bytes`, waiting at most `timeout` for the peer to take them.
  virtual IpcResult<void> write_all(std::string_view bytes, std::chrono::milliseconds timeout) = 0;
  // Hands everything written to the peer before the disconnect.
  virtual void flush() = 0;
};

class IpcListener {
 public:
  virtual ~IpcListener() = default;  // stops listening and removes the endpoint
  // Waits for the next client (no time limit).
  virtual IpcResult<std::unique_ptr<IpcConnection>> accept() = 0;
  // The access rule of the endpoint in words, for the log.
  virtual std::string access_text() const = 0;
};

// Windows: `path` is a pipe name; opening creates the first pipe instance (a new name only),
// with the access rule of platform/windows/pipe_security.h, and every accept leaves the next
// instance waiting, so several connections can be open at once.
//
// Linux: creates the endpoint at `path` and starts listening. The folder of `path` is created when
// missing (mode 0755); one that exists must belong to this process's user (root, for the
// service) and be writable by nobody else. The endpoint itself gets mode 0666: who may talk is
// decided per connection from PeerCredentials.
IpcResult<std::unique_ptr<IpcListener>> open_ipc_listener(const std::filesystem::path& path,
                                                          std::shared_ptr<const IpcStopSignal> stop);

}  // namespace pelio::platform
