#include "platform/os_info.h"

namespace pelio::platform {

std::optional<std::uint32_t> windows_build_number() { return std::nullopt; }

std::string_view platform_name() { return "linux"; }

}  // namespace pelio::platform
