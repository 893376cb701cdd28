#include "platform/file_sync.h"

#include <windows.h>

namespace pelio::platform {
namespace {

std::error_code last_error() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }

}  // namespace

// Windows has no permission bits: the file takes the folder's inherited access list.
std::expected<void, std::error_code> write_new_file_synced(const std::filesystem::path& path, std::string_view data,
                                                           std::filesystem::perms) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(file, p, chunk, &written, nullptr)) {
      const std::error_code error = last_error();
      ::CloseHandle(file);
      return std::unexpected(error);
    }
    p += written;
    left -= written;
  }
  if (!::FlushFileBuffers(file)) {
    const std::error_code error = last_error();
    ::CloseHandle(file);
    return std::unexpected(error);
  }
  ::CloseHandle(file);
  return {};
}

// NTFS makes the rename itself durable; there is no folder handle to flush.
void sync_directory(const std::filesystem::path&) {}

}  // namespace pelio::platform
