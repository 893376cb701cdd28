/*
 * Trims glibc's heap and limits its arenas, both for the whole process.
 */
#include "platform/process_memory.h"

#include <malloc.h>

namespace pelio::platform {

void release_freed_memory() { malloc_trim(0); }

// With more than two threads, some share an arena and its lock.
void share_allocator_arenas() { mallopt(M_ARENA_MAX, 2); }

}  // namespace pelio::platform
