/*
 * Pairs the saved credentials with a client made for one account call, and builds the nested
 * failure texts that such calls hand on.
 */
#include "api/panel_session.h"

#include "api/v2board.h"
#include "auth/credentials.h"

namespace pelio {

TextResult<PanelSession> open_panel_session(std::chrono::milliseconds timeout) {
  auto credentials = load_credentials();
  // Checked before the client is created, so a missing sign-in is what gets reported even when
  // creating the client would fail too.
  if (!credentials) return std::unexpected(AppError::message("未登录").into_error_text());
  auto client = create_api_client(timeout);
  if (!client) return std::unexpected(client.error());
  return PanelSession{std::move(*client), std::move(credentials->auth_data)};
}

std::string wrapped_failure_text(const AppError& inner) { return AppError::message(inner.message_text()).into_error_text(); }

std::string panel_refusal_text(const Json& body, std::string_view fallback) {
  return wrapped_failure_text(AppError::http_request(panel_message_or(body, fallback)));
}

}  // namespace pelio
