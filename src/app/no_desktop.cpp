/*
 * Declines to open a window: prints a hint and returns 1.
 */
#include <cstdio>

#include "app/desktop.h"

namespace pelio {

int run_desktop(int, char**) {
  std::fputs("pelio: this build has no desktop window; run `pelio --serve`\n", stderr);
  return 1;
}

}  // namespace pelio
