#include "platform/process_memory.h"

#include <malloc.h>

namespace pelio::platform {

// The system heap decommits free space by itself; this returns what the C runtime's heap holds.
void release_freed_memory() { _heapmin(); }

}  // namespace pelio::platform
