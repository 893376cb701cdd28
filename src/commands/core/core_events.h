#pragma once
// What the core commands share: the core-status event through the global application handle.

namespace pelio {

// emit_core_status through the global handle; without a handle (nothing listens yet) only the
// status emitter's last seen state is stored.
void emit_core_status_global(bool running);

}  // namespace pelio
