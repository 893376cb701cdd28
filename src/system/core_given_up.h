#pragma once
// What a core the crash recovery left stopped takes with it: the client's own system proxy no
// longer points at a port where nothing listens (one of the user's own stays, as at a sign-out),
// TUN is no longer reported on (nor saved on), and the connection flag is down.
//
// The recovery runs on the status stream's thread and may give up while the application ends
// (its state already gone): the action holds the state only for the moment it runs, does nothing
// once the state is gone, and is taken away when its holder goes, which `pelio --serve` and the
// desktop application keep no longer than their state.

#include <memory>

#include "utils/installed_action.h"

namespace pelio {

class AppState;

// While it is held, a core given up on takes the connection of the state with it.
using CoreGivenUpFollowing = InstalledAction;

// Installs the actions for `state` (in place of any before them).
[[nodiscard]] CoreGivenUpFollowing follow_core_given_up(const std::shared_ptr<AppState>& state);

}  // namespace pelio
