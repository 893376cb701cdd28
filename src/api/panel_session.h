#pragma once
// What every authenticated account call starts with: the saved session and a client for this one
// call. Failures come in the text form the pages receive.

#include <chrono>
#include <string>

#include "api/transport.h"
#include "utils/app_error.h"
#include "utils/json_strict.h"

namespace pelio {

struct PanelSession {
  V2boardClient client;
  std::string auth_data;  // sent as the authorization header, unchanged
};

// E3003 "未登录" without a saved sign-in; the client's own failure text (for example
// "E_API_NOT_INIT" before the backend is known) unchanged.
TextResult<PanelSession> open_panel_session(std::chrono::milliseconds timeout);

// A runtime error (E3003) that carries `inner`'s display text, in text form: how the account
// calls hand on a failure they do not pass through unchanged.
std::string wrapped_failure_text(const AppError& inner);
// A refusal that the call judged itself: E3003 carrying the display text of an E4003 with the
// panel's text, or `fallback` when the answer gives none.
std::string panel_refusal_text(const Json& body, std::string_view fallback);

}  // namespace pelio
