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

// Keeps the allocator to two arenas for all threads. glibc gives every thread that meets a
// locked arena one of its own (up to eight per core), and what an arena has freed mostly stays
// with it: at 20,000 nodes twenty groupings in a row grew the program from 85 to 118 MiB, each
// runtime worker's arena keeping its share, against a flat 26-28 MiB with two arenas. The
// program's threads mostly wait on sockets, so they seldom contend for an arena. Call it first
// thing in main.
void share_allocator_arenas();

}  // namespace pelio::platform
