/*
 * Gives the calling process's system id as a fixed-width integer.
 */
#include "platform/process_id.h"

#include <windows.h>

namespace pelio::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace pelio::platform
