/*
 * Raises the process's soft limit on open descriptors to its hard limit, which needs no privilege.
 */
#include "platform/open_files.h"

#include <sys/resource.h>

namespace pelio::platform {

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace pelio::platform
