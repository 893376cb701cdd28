#include "platform/os_info.h"

#include <windows.h>

namespace pelio::platform {

std::optional<std::uint32_t> windows_build_number() {
  // RtlGetVersion reports the true version; GetVersionEx lies to programs without a manifest.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  auto fn = reinterpret_cast<RtlGetVersionFn>(GetProcAddress(ntdll, "RtlGetVersion"));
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
