#pragma once
// How many files and sockets the process may hold open at once.

namespace pelio::platform {

// Raises the process's own limit on open files to the most the system grants it. Delay tests
// of a large group hold one controller connection per node at the same moment, more than the
// customary default of 1024 descriptors allows. Nothing happens where there is no such limit.
void raise_open_file_limit();

}  // namespace pelio::platform
