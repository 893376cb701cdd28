#include "platform/os_info.h"

#include <windows.h>

namespace pelio::platform {

std::optional<std::uint32_t> windows_build_number() {
  // RtlGetVersion reports the true version; GetVersionEx lies to programs without a manifest.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  // Through void(*)(): GetProcAddress's own type is not the function's.
  auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return std::nullopt;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);  // 276 bytes
  if (fn(&info) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(info.dwBuildNumber);
}

}  // namespace pelio::platform

namespace pelio::platform {

std::string_view platform_name() { return "windows"; }

}  // namespace pelio::platform

#include <cstdlib>
#include <string_view>

namespace pelio::platform {

std::string os_version_text() { return "Windows"; }

std::string_view build_arch() { return "x86_64"; }

// The variable as the system holds it (UTF-16), unchanged in UTF-8; one that is not valid
// Unicode (an unpaired surrogate) counts as absent rather than being mangled.
std::string host_name() {
  const wchar_t* name = ::_wgetenv(L"COMPUTERNAME");
  if (name == nullptr) return "unknown";
  const std::wstring_view wide(name);
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "unknown";
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace pelio::platform

namespace pelio::platform {

OsFacts os_facts() {
  const auto build = windows_build_number();
  return {"\r\n", "windows", "windows", "windows", build ? "10.0." + std::to_string(*build) : std::string("unknown"),
          std::string(build_arch()), "exe"};
}

}  // namespace pelio::platform
