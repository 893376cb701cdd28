#pragma once
// The saved sign-in with the account panel, kept in the application-data file
// (state/encrypted_app_data.h). The account service loads it before every authenticated request,
// saves it after a sign-in or registration and deletes it at logout. Nothing here logs the
// token or auth_data.

#include <optional>

#include "state/encrypted_app_data.h"

namespace pelio {

// A copy of the saved credentials, or none; never fails (a file that cannot be loaded is logged
// as a warning on every call and reads as none).
std::optional<AuthCredentials> load_credentials(AppDataStore& store = app_data_store());

// Saves the given credentials and writes the file. A file whose content is unusable is moved
// aside first (see AppDataStore::load_for_change), so a damaged file never blocks sign-in; a
// file that cannot be read at all returns that error with nothing changed. A failed write
// returns its error and keeps the credentials in memory.
Result<void> save_credentials(const AuthCredentials& credentials, AppDataStore& store = app_data_store());

// Clears the credentials and writes the file, even when none were saved.
Result<void> delete_credentials(AppDataStore& store = app_data_store());

}  // namespace pelio
