#include "platform/process_memory.h"

#include <malloc.h>

namespace pelio::platform {

void keep_freed_memory() {
  // Blocks up to the largest size the allocator allows come from its heap, so a large text is
  // not mapped and unmapped on every call; free space at the heap's top is given back only
  // beyond 64 MiB. Setting either turns off the allocator's own adjustment of both.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace pelio::platform
