#pragma once
// How the process hands memory it no longer uses back to the system.

namespace pelio::platform {

// Gives the pages of freed memory back to the system, in every allocator arena. A delay test
// of twenty thousand nodes, a grouping or a runtime configuration of a large subscription each
// free hundreds of megabytes in blocks spread over the heap of the worker that ran them; the
// allocator returns only free space at a heap's very top by itself, so without this the process
// stays at the high-water mark of every worker that ever ran such a command. Costs about a
// millisecond when little is free.
void release_freed_memory();

}  // namespace pelio::platform
