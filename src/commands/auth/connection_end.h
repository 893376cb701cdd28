#pragma once
// What signing out and signing in share: the connection of the session that ends is switched
// off, and the previous account's subscription and the core's runtime configuration made from it
// are removed, so the next Connect starts a core on the current account's configuration only.

#include <memory>

#include <nlohmann/json.hpp>

#include "state/app_state.h"
#include "utils/installed_action.h"

namespace pelio {

// Switches everything off (see system/disconnect.h), lowers the connection flag, tells the pages
// the core stopped and removes sub.yaml and runtime.yaml. The answer is {"leftOn": [...]}, the
// names of what could not be switched off ("system_proxy", "tun", "core").
// One at a time: a page asking while the back end's own end of the session runs waits for it
// and finds everything off already.
nlohmann::json end_session_connection(AppState& state);

// While it is held, a session the panel ends switches the connection of `state` off as above,
// whether or not a page is open to ask for it. The panel calls that meet an ended session run on
// the shared runtime and may outlive the application's state (a refresh during shutdown): the
// action holds the state only for the moment it runs, does nothing once the state is gone, and is
// taken away when the holder goes, which the application keeps no longer than its state.
using SessionEndFollowing = InstalledAction;

// Installs the action (in place of any before it).
[[nodiscard]] SessionEndFollowing follow_session_end(const std::shared_ptr<AppState>& state);

}  // namespace pelio
