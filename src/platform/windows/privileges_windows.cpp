// Administrator rights on Windows: "net session" succeeds only in an elevated process.

#include "platform/privileges.h"

#include "platform/process.h"

namespace pelio::platform {

bool can_administer_network() {
  const auto run = run_program("net", {"session"});
  return run && run->exit_code == 0;
}

}  // namespace pelio::platform
