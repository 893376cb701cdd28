#pragma once
// Start at log-on: the blocking bodies behind set_auto_launch and get_auto_launch. The entry
// starts the running client executable with "--minimized" when asked to.

#include "utils/app_error.h"

namespace pelio {

// E3003 "Cannot get executable path: " (also when disabling) or the platform's text of the
// failed write (Windows: "Failed to set registry: " + the system's text when reg cannot be
// started, "Failed to add auto start registry entry" when it fails; Linux: "Failed to add auto
// start entry: " + the system's text). Disabling fails when the entry stays (Windows: "Failed to
// remove auto start registry entry", Linux: "Failed to remove auto start entry: " + the system's
// text); an entry that is not there is fine.
Result<void> set_autostart(bool enabled, bool minimized);

// Whether the entry is there and not switched off by the desktop; the error says why that cannot
// be told.
TextResult<bool> get_autostart();

}  // namespace pelio
