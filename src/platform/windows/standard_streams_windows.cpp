/*
 * Switches stdout and stderr to binary mode, so "\n" goes out as it is and not as "\r\n".
 */
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace pelio::platform {

void use_binary_standard_streams() {
  // Flushed first, so text already buffered is still written in the earlier mode.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace pelio::platform
