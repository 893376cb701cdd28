#pragma once
// The operating system's identity, as far as the client's choices depend on it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelio::platform {

// The Windows build number (22000 and above is Windows 11); nothing when the query fails or
// the system is not Windows.
std::optional<std::uint32_t> windows_build_number();

// The short name of the system the client runs on: "windows", "linux".
std::string_view platform_name();

}  // namespace pelio::platform

namespace pelio::platform {

// What the system information reports: the system's version text ("Windows" on Windows, the
// kernel's name and release on Linux), the architecture this build is for, and the computer's
// name ("unknown" when the system does not give a readable one).
std::string os_version_text();
std::string_view build_arch();
std::string host_name();

}  // namespace pelio::platform

namespace pelio::platform {

// What the pages may learn about the system through the "os" plugin.
struct OsFacts {
  std::string eol;            // the line ending: "\n", "\r\n"
  std::string os_type;        // "linux", "windows"
  std::string platform;       // "linux", "windows"
  std::string family;         // "unix", "windows"
  std::string version;        // the kernel's release ("6.1.0-18-amd64"), Windows "10.0.<build>"
  std::string arch;           // as build_arch()
  std::string exe_extension;  // "" or "exe"
};

OsFacts os_facts();

}  // namespace pelio::platform
