#include "platform/open_files.h"

namespace pelio::platform {

// Sockets and handles are not counted against a per-process descriptor limit on Windows.
void raise_open_file_limit() {}

}  // namespace pelio::platform
