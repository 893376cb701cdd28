#include "platform/process_memory.h"

namespace pelio::platform {

// The system heap decides by itself when to give memory back.
void keep_freed_memory() {}

}  // namespace pelio::platform
