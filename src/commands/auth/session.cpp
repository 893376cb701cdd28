// The session: whether somebody is signed in and the panel still accepts it, the account record,
// the backend in use, the periodic refresh and sign-out.

#include "api/account.h"
#include "api/api_state.h"
#include "api/response_cache.h"
#include "api/session_generation.h"
#include "api/user_refresh.h"
#include "commands/auth/connection_end.h"
#include "lib/command.h"

namespace pelio {
namespace {

CommandResult has_credentials_command(const CommandCall&) { return Json(has_credentials()); }

CommandResult check_session_command(const CommandCall&) { return Json(check_session()); }

CommandResult get_user_info_command(const CommandCall&) {
  auto info = build_user_info();
  if (!info) return reject_text(info.error());
  return user_info_json(*info);
}

CommandResult refresh_user_info_command(const CommandCall&) {
  response_cache().invalidate(CacheKey::user_info());
  auto info = build_user_info();
  if (!info) return reject_text(info.error());
  return user_info_json(*info);
}

CommandResult get_current_api_url_command(const CommandCall&) {
  const auto state = read_api_state();
  return state ? Json(state->best_api) : Json(nullptr);
}

CommandResult get_user_refresh_status_command(const CommandCall&) { return Json(user_refresh_running()); }

CommandResult start_user_refresh_command(const CommandCall&) {
  start_user_refresh();
  return Json(nullptr);
}

// Disconnects first: a sign-in form over a live proxy would say nothing is connected while the
// previous account's core still carries every connection. A disconnect that leaves something on
// does not keep the user signed in; the answer names what was left on, for the page to say.
CommandResult logout_command(const CommandCall& call) {
  // The session's number moves first: a core start under way for it stops the core it brings up.
  begin_new_session_generation();
  Json answer = end_session_connection(call.state);
  if (auto done = logout(); !done) return reject_text(done.error());
  return answer;
}

// The panel ended the session, or refused the account, while a page was signed in: the page has
// the machine left as a sign-out leaves it before it shows the sign-in form. The saved session
// stays, so a reload meets the panel's refusal again and says why. Same answer as `logout`.
CommandResult end_session_connection_command(const CommandCall& call) { return end_session_connection(call.state); }

constexpr CommandEntry entries[] = {
    {"has_credentials", has_credentials_command},
    {"check_session", check_session_command},
    {"get_user_info", get_user_info_command},
    {"refresh_user_info", refresh_user_info_command},
    {"get_current_api_url", get_current_api_url_command},
    {"get_user_refresh_status", get_user_refresh_status_command},
    {"start_user_refresh", start_user_refresh_command},
    {"logout", logout_command},
    {"end_session_connection", end_session_connection_command},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(auth_session){pelio::entries};
