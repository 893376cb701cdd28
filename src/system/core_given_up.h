#pragma once
// What a core the crash recovery left stopped takes with it: the client's own system proxy no
// longer points at a port where nothing listens (one of the user's own stays, as at a sign-out),
// TUN is no longer reported on (nor saved on), and the connection flag is down. Installed by every command that starts a core (start, restart and the
// TUN switch), so it holds whichever of them started the core the recovery gave up on.

namespace pelio {

class AppState;

// Installs the actions for `state`, replacing those of an earlier call.
void follow_core_given_up(AppState& state);

}  // namespace pelio
