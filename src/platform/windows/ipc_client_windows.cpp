// The client end on Windows: the service's named pipe opened as a file. A missing pipe fails at
// once (ERROR_FILE_NOT_FOUND); one whose instances are all busy (ERROR_PIPE_BUSY) is waited for
// with WaitNamedPipe up to the caller's bound, and fails at once without one. The reply is read
// up to the service's disconnect (ERROR_BROKEN_PIPE) or the limit.

#include <windows.h>

#include <algorithm>

#include "platform/ipc_client.h"
#include "platform/windows/win_util.h"

namespace pelio::platform {
namespace {

using win::UniqueHandle;

std::unexpected<IpcFailure> failure(std::string operation, DWORD code = ::GetLastError()) {
  return std::unexpected(IpcFailure{std::move(operation), static_cast<int>(code)});
}

class PipeClient final : public IpcClientConnection {
 public:
  explicit PipeClient(UniqueHandle pipe) : pipe_(std::move(pipe)) {}

  IpcResult<void> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD n = 0;
      if (!::WriteFile(pipe_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
        return failure("WriteFile");
      }
      bytes.remove_prefix(n);
    }
    return {};
  }

  IpcResult<std::string> read_reply(std::size_t limit) override {
    std::string reply(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
      DWORD n = 0;
      if (!::ReadFile(pipe_.get(), reply.data() + got, static_cast<DWORD>(limit - got), &n, nullptr)) {
        const DWORD error = ::GetLastError();
        // The service disconnected: what arrived so far is the reply (maybe none).
        if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) break;
        return failure("ReadFile", error);
      }
      if (n == 0) break;
      got += n;
    }
    reply.resize(got);
    return reply;
  }

 private:
  UniqueHandle pipe_;
};

}  // namespace

IpcResult<std::unique_ptr<IpcClientConnection>> ipc_connect(const std::filesystem::path& path,
                                                           std::chrono::milliseconds wait_for_place) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::max(wait_for_place, std::chrono::milliseconds(0));
  for (;;) {
    // SECURITY_IDENTIFICATION: the service may learn who is calling, but cannot act as the caller.
    UniqueHandle pipe(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) return std::make_unique<PipeClient>(std::move(pipe));
    const DWORD code = ::GetLastError();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (code != ERROR_PIPE_BUSY || left.count() <= 0) return failure("CreateFileW", code);
    // Another client may take the freed instance first: the open is tried again, within the bound.
    if (!::WaitNamedPipeW(path.c_str(), static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(1, left.count())))) {
      const DWORD waited = ::GetLastError();
      if (waited != ERROR_SEM_TIMEOUT && waited != ERROR_PIPE_BUSY) return failure("WaitNamedPipeW", waited);
    }
  }
}

}  // namespace pelio::platform
