/*
 * Gives Windows' fixed answers: the core controller is relayed, and listeners do not reuse
 * addresses.
 */
#include "platform/relay_support.h"

namespace pelio::platform {

bool core_controller_is_relayed() { return true; }
bool listeners_reuse_address() { return false; }

}  // namespace pelio::platform
