#pragma once

namespace pelio {

// Runs the desktop client (window, tray, single instance) until it quits; the result is the
// process exit code.
int run_desktop(int argc, char** argv);

}  // namespace pelio
