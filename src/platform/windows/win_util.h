#pragma once
// Small pieces every Win32 backend uses: an owned handle, UTF-8 <-> UTF-16 text and the
// system's text for an error code.

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace pelio::platform::win {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  // CreateFile and CreateNamedPipe fail with INVALID_HANDLE_VALUE, most others with null.
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (*this) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Invalid UTF-8 and unpaired surrogates come out as U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The system's message for a Win32 error code, without the trailing line break.
std::string system_error_text(DWORD code);

inline std::error_code last_error_code() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

}  // namespace pelio::platform::win
