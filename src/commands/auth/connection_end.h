#pragma once
// What signing out and signing in share: the connection of the session that ends is switched
// off, and the previous account's subscription and the core's runtime configuration made from it
// are removed, so the next Connect starts a core on the current account's configuration only.

#include <nlohmann/json.hpp>

#include "state/app_state.h"

namespace pelio {

// Switches everything off (see system/disconnect.h), lowers the connection flag, tells the pages
// the core stopped and removes sub.yaml and runtime.yaml. The answer is {"leftOn": [...]}, the
// names of what could not be switched off ("system_proxy", "tun", "core").
// One at a time: a page asking while the back end's own end of the session runs waits for it
// and finds everything off already.
nlohmann::json end_session_connection(AppState& state);

// Has a session the panel ends switch the connection of `state` off as above, whether or not a
// page is open to ask for it. `state` must outlive the process's panel calls.
void follow_session_end(AppState& state);

}  // namespace pelio
