#pragma once
// Time for the background loops of this subsystem (the ProxyGuard, the network monitor): the
// shared loop timer (utils/loop_timer.h), replaceable as a whole for this subsystem's tests.

#include <memory>

#include "utils/loop_timer.h"

namespace pelio {

// The timer the loops of this subsystem use; the runtime's unless a test installed another.
std::shared_ptr<LoopTimer> system_loop_timer();
// Installs `timer` (nullptr: the runtime's again); loops started later use it.
void set_system_loop_timer(std::shared_ptr<LoopTimer> timer);

}  // namespace pelio
