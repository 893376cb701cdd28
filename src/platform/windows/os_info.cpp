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

namespace pelio::platform {

std::string os_version_text() { return "Windows"; }

std::string_view build_arch() { return "x86_64"; }

std::string host_name() {
  const char* name = std::getenv("COMPUTERNAME");
  return name != nullptr ? std::string(name) : std::string("unknown");
}

}  // namespace pelio::platform
