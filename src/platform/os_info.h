#pragma once
// The operating system's identity, as far as the client's choices depend on it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelio::platform {

// The Windows build number (22000 and above is Windows 11); nothing when the query fails or
// the system is not Windows.
std::optional<std::uint32_t> windows_build_number();

// The short name of the system the client runs on: "windows", "linux".
std::string_view platform_name();

}  // namespace pelio::platform
