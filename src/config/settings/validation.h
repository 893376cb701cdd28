#pragma once
// The checks that keep the settings inside the values the rest of the client relies on. Each
// returns the first failing rule of its section as an E5002 error (field path and message); a
// whole record is checked section by section and stops at the first failure.

#include "config/settings/user_settings.h"
#include "utils/app_error.h"

namespace pelio {

Result<void> validate_general_settings(const GeneralSettings& settings);
Result<void> validate_proxy_settings(const ProxySettings& settings);
Result<void> validate_tun_settings(const TunSettings& settings);
Result<void> validate_ui_settings(const UiSettings& settings);
// general, proxy, tun, ui in this order.
Result<void> validate_user_settings(const UserSettings& settings);

}  // namespace pelio
