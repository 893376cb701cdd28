#pragma once
// What the helper service's controller relay needs to know of the system.

namespace pelio::platform {

// True where an account's core runs with the service's own rights (Windows: LocalSystem), so its
// controller is served to the account only through the service's relay; false where the core runs
// with the account's rights (Linux), which bound whatever its controller is told.
bool core_controller_is_relayed();

// Whether a listener may take an address that connections of an earlier one still hold (Linux:
// SO_REUSEADDR, else a relay started again at once cannot listen). Never on Windows, where the
// same option would let another program take a port that is in use.
bool listeners_reuse_address();

}  // namespace pelio::platform
