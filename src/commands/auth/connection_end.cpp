/*
 * Ends a session's connection in a fixed order under one lock: everything is switched off, the
 * connected flag is lowered, the core's stopped state is reported, and then the account's
 * configuration files are removed. A step that fails does not stop the later ones; file failures
 * are logged and whatever stayed on is returned in the answer. The same routine serves direct
 * callers and the action installed for sessions that end without a page asking.
 */
#include "commands/auth/connection_end.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "api/v2board.h"
#include "auth/encrypted_storage.h"
#include "config/mihomo/runtime_config.h"
#include "events/status_event.h"
#include "system/disconnect.h"
#include "utils/app_handle.h"
#include "utils/debug_text.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::commands::auth";

std::mutex ending_mutex;

void remove_account_configuration() {
  // A failure is only logged, so the runtime configuration below is still tried.
  if (auto removed = remove_subscription_file(); !removed) {
    log_warn(log_target, "Failed to remove the previous subscription: " + removed.error().message_text());
  }
  auto runtime = runtime_config_path();
  if (!runtime) return;
  // With an error_code these filesystem calls report failures instead of throwing. symlink_status
  // does not follow links, so a symbolic link, like a missing file, is not a regular file and is
  // skipped.
  std::error_code error;
  // Only a file is removed; a folder in its place is left for the core's start to report.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(*runtime, error))) {
    std::filesystem::remove(*runtime, error);
    if (error) log_warn(log_target, "Failed to remove " + path_debug_text(*runtime) + ": " + error.message());
  }
}

}  // namespace

nlohmann::json end_session_connection(AppState& state) {
  // Held until the answer is built. The mutex is not recursive, so nothing called below may end
  // the session again on the same thread.
  std::lock_guard lock(ending_mutex);
  const DisconnectOutcome outcome = disconnect_everything();
  state.set_connected(false);
  if (auto handle = global_app_handle()) {
    emit_core_status(*handle, false);
  } else {
    set_status_emitter_last_core_state(false);
  }
  remove_account_configuration();
  return nlohmann::json{{"leftOn", outcome.left_on()}};
}

SessionEndFollowing follow_session_end(const std::shared_ptr<AppState>& state) {
  // The stored action captures a weak_ptr, since a shared_ptr here would keep the state alive for
  // as long as the action stays installed.
  set_session_end_action([weak = std::weak_ptr<AppState>(state)] {
    const std::shared_ptr<AppState> alive = weak.lock();
    if (!alive) return;
    const nlohmann::json answer = end_session_connection(*alive);
    // No page receives this answer, so the log is the only place where the leftovers are named.
    if (!answer["leftOn"].empty()) log_warn(log_target, "Session ended; left on: " + answer["leftOn"].dump());
  });
  return SessionEndFollowing([] { set_session_end_action({}); });
}

}  // namespace pelio
