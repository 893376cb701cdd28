/*
 * Reads, replaces and clears the saved credentials through the store passed in, keeping no state
 * of its own. Loading turns a failure into "no credentials". Both writers call load_for_change
 * first, then change the value in memory, then save the store.
 */
#include "auth/credentials.h"

#include "utils/debug_text.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::auth::credentials";

}  // namespace

std::optional<AuthCredentials> load_credentials(AppDataStore& store) {
  log_debug(log_target, "Loading credentials");
  if (auto loaded = store.load(); !loaded) {
    log_warn(encrypted_app_data_log_target, "Failed to ensure loaded: " + loaded.error().message_text());
    log_debug(log_target, "No credentials found");
    return std::nullopt;
  }
  auto credentials = store.credentials();
  if (!credentials) {
    log_debug(log_target, "No credentials found");
    return std::nullopt;
  }
  log_info(log_target, "Credentials loaded");
  return credentials;
}

Result<void> save_credentials(const AuthCredentials& credentials, AppDataStore& store) {
  log_info(log_target, "Saving credentials");
  if (auto loaded = store.load_for_change(); !loaded) return loaded;
  store.set_credentials(credentials);
  if (auto saved = store.save(); !saved) return saved;
  log_info(encrypted_app_data_log_target, "Credentials saved to " + path_debug_text(encrypted_app_data_path()));
  return {};
}

Result<void> delete_credentials(AppDataStore& store) {
  log_debug(log_target, "Deleting credentials");
  // Unlike in save_credentials, a failed load is only logged, so the credentials are still cleared
  // and the write is still attempted.
  if (auto loaded = store.load_for_change(); !loaded) {
    log_warn(encrypted_app_data_log_target, "Failed to ensure loaded: " + loaded.error().message_text());
  }
  store.set_credentials(std::nullopt);
  // A failed write returns its error with the credentials already cleared in memory.
  if (auto saved = store.save(); !saved) return saved;
  log_info(encrypted_app_data_log_target, "Credentials deleted");
  return {};
}

}  // namespace pelio
