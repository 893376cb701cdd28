#pragma once
// Facts about the running process itself.

#include <cstdint>

namespace pelio::platform {

// The operating system's id of the running process.
std::uint32_t current_process_id();

}  // namespace pelio::platform
