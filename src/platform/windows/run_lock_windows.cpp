#include "platform/run_lock.h"

#include <windows.h>

#include "platform/windows/win_util.h"

namespace pelio::platform {

struct RunLock::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }
};

RunLock::RunLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
RunLock::~RunLock() = default;

std::expected<std::unique_ptr<RunLock>, std::string> RunLock::take(const std::filesystem::path& file) {
  // Opened with no sharing: a second open fails until this handle closes, which the system does
  // when the process ends. Not inherited by the programs the client starts.
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) return std::unique_ptr<RunLock>();
    return std::unexpected(win::system_error_text(error));
  }
  auto owned = std::make_unique<Handle>();
  owned->file = handle;
  return std::unique_ptr<RunLock>(new RunLock(std::move(owned)));
}

}  // namespace pelio::platform
