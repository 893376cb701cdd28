#pragma once
// Backend initialisation: find the backend (remote configuration, best API base, domain mask)
// and answer the web UI with what the backend publishes about itself.

#include <string>

#include "utils/app_error.h"
#include "utils/json_strict.h"

namespace pelio {

// The thirteen keys of the answer, in order: bestApi, apiPath, crispId, inviteCode,
// isEmailVerify, isInviteForce, emailWhitelistSuffix, appDescription, appUrl, version, download,
// notes, uiControl. E3003 "E_OSS_INIT" when no API base could be chosen, "E_V2B_CONFIG" when
// the guest configuration could not be read (the chosen base is active all the same).
Result<Json> initialize_oss_config();

}  // namespace pelio
