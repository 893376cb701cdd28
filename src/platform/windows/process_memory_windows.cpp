#include "platform/process_memory.h"

#include <malloc.h>

namespace pelio::platform {

// The system heap decommits free space by itself; this returns what the C runtime's heap holds.
void release_freed_memory() { _heapmin(); }

// The system heap has no arenas per thread to limit.
void share_allocator_arenas() {}

}  // namespace pelio::platform
