#include "platform/process_memory.h"

#include <malloc.h>

namespace pelio::platform {

void release_freed_memory() { malloc_trim(0); }

}  // namespace pelio::platform
