#pragma once
// How the process's allocator treats the memory it frees.

namespace pelio::platform {

// Keeps freed memory for the next allocations instead of handing it back to the system at
// once. The client parses subscriptions of megabytes and reads the core's map of thousands of
// proxies again and again; returning those pages after each round makes the next one fault
// them in afresh, which on virtual machines can cost more than the work itself. Call it first
// thing in main.
void keep_freed_memory();

}  // namespace pelio::platform
