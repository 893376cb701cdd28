/*
 * Gives Linux's fixed answers, which depend on no run-time state.
 */
#include "platform/relay_support.h"

namespace pelio::platform {

bool core_controller_is_relayed() { return false; }
bool listeners_reuse_address() { return true; }

}  // namespace pelio::platform
