#pragma once
// The id of the running process itself.

#include <cstdint>

namespace pelio::platform {

std::uint32_t current_process_id();

}  // namespace pelio::platform
