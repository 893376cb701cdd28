// The helper service's channel on Windows: the named pipe \\.\pipe\Pelio_service. The listener
// always keeps one instance of its own waiting for the next client: the first is created as a
// new name only (so the service never joins an instance someone else created), and each accept
// creates the next one before it hands the connected instance over, so the name never passes to
// anyone else while the server runs. Connections are served side by side, up to
// max_pipe_instances; the connection closes its instance. Who may connect at all is decided by the pipe's security descriptor
// (platform/windows/pipe_security.h). All waits are overlapped and end early on the stop signal.
// Failures carry the Win32 call and its error code.

#include <windows.h>

#include <thread>

#include "platform/ipc_listener.h"
#include "platform/windows/account_ids.h"
#include "platform/windows/pipe_security.h"
#include "platform/windows/win_util.h"

namespace pelio::platform {

IpcStopSignal::IpcStopSignal()
    : handle_(reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

IpcStopSignal::~IpcStopSignal() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

void IpcStopSignal::raise() {
  raised_.store(true);
  // A manual-reset event stays set for every later wait.
  ::SetEvent(reinterpret_cast<HANDLE>(handle_));
}

namespace {

using win::UniqueHandle;

constexpr DWORD pipe_buffer_size = 4096;
// Instances of the pipe at once: the connections being served plus the one waiting.
constexpr DWORD max_pipe_instances = 64;
// After a failed creation of the pipe instance, before the next try.
constexpr DWORD creation_retry_pause_ms = 100;

std::unexpected<IpcFailure> failure(std::string operation, DWORD code = ::GetLastError()) {
  return std::unexpected(IpcFailure{std::move(operation), static_cast<int>(code)});
}

HANDLE stop_event(const IpcStopSignal& stop) { return reinterpret_cast<HANDLE>(stop.native_handle()); }

DWORD millis(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return INFINITE;
  return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(timeout.count(), 24 * 3600 * 1000));
}

// One overlapped operation on `handle`, started by `begin` (which returns the call's result).
// Waits for it, the stop signal or the timeout; a stopped or timed-out operation is cancelled
// and waited for, so the buffer is free again when this returns. The error is 0 on success,
// ERROR_OPERATION_ABORTED when stopped, WAIT_TIMEOUT when the time ran out.
template <typename Begin>
DWORD overlapped_call(HANDLE handle, const IpcStopSignal& stop, DWORD timeout_ms, Begin begin, DWORD* transferred) {
  *transferred = 0;
  if (stop.raised()) return ERROR_OPERATION_ABORTED;
  UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return ::GetLastError();
  OVERLAPPED overlapped{};
  overlapped.hEvent = done.get();
  if (begin(&overlapped)) {
    return ::GetOverlappedResult(handle, &overlapped, transferred, FALSE) ? 0 : ::GetLastError();
  }
  const DWORD started = ::GetLastError();
  if (started != ERROR_IO_PENDING) return started;
  const HANDLE waits[2] = {done.get(), stop_event(stop)};
  const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
  if (woke == WAIT_OBJECT_0) {
    return ::GetOverlappedResult(handle, &overlapped, transferred, FALSE) ? 0 : ::GetLastError();
  }
  ::CancelIoEx(handle, &overlapped);
  // A completion that raced the cancel still counts.
  if (::GetOverlappedResult(handle, &overlapped, transferred, TRUE)) return 0;
  return woke == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
}

class PipeConnection final : public IpcConnection {
 public:
  PipeConnection(UniqueHandle pipe, PeerCredentials peer, std::shared_ptr<const IpcStopSignal> stop)
      : pipe_(std::move(pipe)), peer_(peer), stop_(std::move(stop)) {}

  ~PipeConnection() override { ::DisconnectNamedPipe(pipe_.get()); }

  const PeerCredentials& peer() const override { return peer_; }

  IpcResult<std::string> read_once(std::size_t limit, std::chrono::milliseconds timeout) override {
    std::string buffer(limit, '\0');
    DWORD n = 0;
    const DWORD error = overlapped_call(
        pipe_.get(), *stop_, millis(timeout),
        [&](OVERLAPPED* o) { return ::ReadFile(pipe_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, o); },
        &n);
    // A client that closed its end without writing: an empty request.
    if (error == ERROR_BROKEN_PIPE) return std::string();
    if (error != 0) return failure("ReadFile", error);
    buffer.resize(n);
    return buffer;
  }

  IpcResult<void> write_all(std::string_view bytes, std::chrono::milliseconds timeout) override {
    write_timeout_ = timeout;
    while (!bytes.empty()) {
      DWORD n = 0;
      const DWORD error = overlapped_call(
          pipe_.get(), *stop_, millis(timeout),
          [&](OVERLAPPED* o) { return ::WriteFile(pipe_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, o); },
          &n);
      if (error != 0) return failure("WriteFile", error);
      bytes.remove_prefix(n);
    }
    return {};
  }

  // The disconnect drops what the client has not read yet, so the reply is flushed first: the
  // flush returns once the client has read it all. A client that never reads must not hold the
  // server, so the flush runs beside and is ended (by disconnecting) after the last write's
  // timeout or on the stop signal.
  void flush() override {
    UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done) return;
    std::thread flusher([pipe = pipe_.get(), event = done.get()] {
      ::FlushFileBuffers(pipe);
      ::SetEvent(event);
    });
    const HANDLE waits[2] = {done.get(), stop_event(*stop_)};
    if (::WaitForMultipleObjects(2, waits, FALSE, millis(write_timeout_)) != WAIT_OBJECT_0) {
      ::DisconnectNamedPipe(pipe_.get());
    }
    flusher.join();
  }

 private:
  UniqueHandle pipe_;
  PeerCredentials peer_;
  std::shared_ptr<const IpcStopSignal> stop_;
  std::chrono::milliseconds write_timeout_{5000};
};

class PipeListener final : public IpcListener {
 public:
  PipeListener(std::wstring name, std::expected<win::SecurityDescriptor, DWORD> security,
               std::shared_ptr<const IpcStopSignal> stop)
      : name_(std::move(name)), security_(std::move(security)), stop_(std::move(stop)) {
    if (security_) attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), security_->get(), FALSE};
  }

  // Makes the first instance, so the name answers from now on.
  IpcResult<void> create_first_instance() {
    waiting_ = create_instance(true);
    if (!waiting_) return failure("CreateNamedPipeW");
    return {};
  }

  IpcResult<std::unique_ptr<IpcConnection>> accept() override {
    if (!waiting_) {
      if (auto made = create_first_instance(); !made) {
        ::WaitForSingleObject(stop_event(*stop_), creation_retry_pause_ms);
        return std::unexpected(made.error());
      }
    }
    UniqueHandle pipe = std::move(waiting_);
    DWORD unused = 0;
    const DWORD error = overlapped_call(
        pipe.get(), *stop_, INFINITE, [&](OVERLAPPED* o) { return ::ConnectNamedPipe(pipe.get(), o); }, &unused);
    // A client that connected between the creation and the wait is connected all the same.
    if (error != 0 && error != ERROR_PIPE_CONNECTED) return failure("ConnectNamedPipe", error);
    // The next instance, while this one still holds the name. Should it fail, the next accept
    // makes a first instance again.
    waiting_ = create_instance(false);

    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(pipe.get(), &pid)) {
      const DWORD code = ::GetLastError();
      ::DisconnectNamedPipe(pipe.get());
      return failure("GetNamedPipeClientProcessId", code);
    }
    const auto sid = win::process_user_sid(pid);
    const auto id = sid ? win::account_id_of_text(*sid) : std::nullopt;
    if (!id) {
      const DWORD code = ::GetLastError();
      ::DisconnectNamedPipe(pipe.get());
      return failure("OpenProcessToken", code);
    }
    const PeerCredentials peer{*id, 0, static_cast<std::int32_t>(pid)};
    return std::make_unique<PipeConnection>(std::move(pipe), peer, stop_);
  }

  UniqueHandle create_instance(bool first) {
    return UniqueHandle(::CreateNamedPipeW(
        name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, max_pipe_instances, pipe_buffer_size, pipe_buffer_size, 0,
        security_ ? &attributes_ : nullptr));
  }

  std::string access_text() const override {
    const std::string name = win::narrow(name_);
    if (!security_) {
      return "pipe " + name + " with the default security (security descriptor failed, error " +
             std::to_string(security_.error()) + ")";
    }
    return "pipe " + name + " security descriptor " + win::narrow(security_->dacl_text());
  }

 private:
  std::wstring name_;
  std::expected<win::SecurityDescriptor, DWORD> security_;
  SECURITY_ATTRIBUTES attributes_{};
  std::shared_ptr<const IpcStopSignal> stop_;
  UniqueHandle waiting_;
};

}  // namespace

IpcResult<std::unique_ptr<IpcListener>> open_ipc_listener(const std::filesystem::path& path,
                                                          std::shared_ptr<const IpcStopSignal> stop) {
  // Without the descriptor the pipe gets the system's default security, which lets ordinary
  // users connect but not write: the service stays up and says so in its log.
  auto listener = std::make_unique<PipeListener>(
      path.native(), win::SecurityDescriptor::from_text(win::pipe_security_text), std::move(stop));
  // The first instance is made here rather than at the first accept: the service reports itself
  // running once the listener is open, and a client may connect at once.
  if (auto made = listener->create_first_instance(); !made) return std::unexpected(made.error());
  return listener;
}

}  // namespace pelio::platform
