#pragma once
// Backend initialisation: find the backend (remote configuration, best API base, domain mask)
// and answer the web UI with what the backend publishes about itself.

#include <chrono>
#include <string>

#include "utils/app_error.h"
#include "utils/json_strict.h"

namespace pelio {

// The thirteen keys of the answer, in order: bestApi, apiPath, crispId, inviteCode,
// isEmailVerify, isInviteForce, emailWhitelistSuffix, appDescription, appUrl, version, download,
// notes, uiControl. E3003 "E_OSS_INIT" when no API base could be chosen, "E_V2B_CONFIG" when
// the guest configuration could not be read (the chosen base is active all the same).
// A failure (either one) after the links were last read at least oss_reread_interval ago forgets
// the cached configuration and API choice and tries once more with the links read again, so a
// panel that moved is found. E_OSS_INIT says in its details what did not answer ("none of the N
// configuration links answered", or that no panel address of theirs did).
Result<Json> initialize_oss_config();

// A panel call could not connect or timed out: unless the links were read in the last
// oss_reread_interval, they are read again in the background and the API choice they give becomes
// the active backend. Nothing before a backend was first chosen; one such read at a time.
void note_panel_unreachable();

// Waits (at most `limit`) until no re-read set off by note_panel_unreachable is under way; false
// when one still runs at the limit. A call that failed to connect waits here before it tries the
// backend that is active then.
bool wait_for_panel_rediscovery(std::chrono::milliseconds limit);

}  // namespace pelio
