#pragma once
// The account-panel client: the active backend turned into a client for one call, the headers
// of a request, the panel's status mapping and the end of a session the panel no longer accepts.
//
// Every authenticated operation ends in handle_token_expired: a refused session (HTTP 401, or
// the 403 "未登录或登陆已过期" with which a real panel answers an expired or unknown session)
// empties the response cache, stops the user-information refresh, ends the session generation
// and sends `session_expired`, once for the saved session however many calls were refused, then
// runs the action the application set for it (the connection switched off); every failure then
// reaches the pages in the error's text form.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/transport.h"
#include "utils/app_error.h"
#include "utils/json_strict.h"

namespace pelio {

// Request time-outs of the account calls, in one table that tests shorten.
struct PanelTimeouts {
  std::chrono::milliseconds operation{std::chrono::seconds(15)};
  std::chrono::milliseconds subscription{std::chrono::seconds(30)};
  std::chrono::milliseconds session_check{std::chrono::seconds(10)};
};
PanelTimeouts panel_timeouts();
void set_panel_timeouts(PanelTimeouts timeouts);

inline constexpr std::string_view json_content_type = "application/json; charset=utf-8";
inline constexpr std::string_view sign_in_language = "zh-CN,zh;q=0.9";
// The real panel's answer to a missing, expired or unknown session.
inline constexpr std::string_view panel_session_refused = "未登录或登陆已过期";

// The active backend's base and API path; E3003 "E_API_NOT_INIT" (as text) before there is one.
TextResult<std::pair<std::string, std::string>> get_api_state();
// A client for one call with `timeout` and the panel user agent; failures as text.
TextResult<V2boardClient> create_api_client(std::chrono::milliseconds timeout);

// Up to three headers, in this order; a value with a control character (below 0x20 but tab, or
// 0x7f) is left out.
HeaderList build_request_headers(const std::optional<std::string>& authorization,
                                 const std::optional<std::string_view>& content_type,
                                 const std::optional<std::string_view>& accept_language);

// The panel's text in an answer: the first text of a validation refusal's "errors" (the panel's
// "message" is then the generic "The given data was invalid."), else "message" when it is a
// string; none otherwise.
std::optional<std::string> panel_message(const Json& body);
// The panel's text as above, or `fallback` where it gave none: what a refusal tells the user.
std::string panel_message_or(const Json& body, std::string_view fallback);

// 200-299.
bool success_status(std::uint16_t status);
// A 2xx object with "data" (whatever it holds): the panel's form of "done, here it is". Anything
// else is its refusal, read with panel_message_or.
bool panel_answer_has_data(std::uint16_t status, const Json& body);

// A definite "not signed in": 401, or 403 with the panel's refused-session text. Any other 403
// (a banned account, a subscription token) leaves the session as it is.
bool session_refused(std::uint16_t status, const Json& body);

// 401 -> E4005; 403 -> E4005 when the panel says the session is gone, else E4004 with the
// message; 500-599 -> E4003 "服务器错误: " + message; everything else passes.
Result<void> check_api_status(std::uint16_t status, const Json& body);

// The side effects of a refused session (generation, cache, refresh, event) for the call that
// sent `auth_data`; the caller goes on with its E4005. Nothing happens when that session is no
// longer the saved one (signed out, or signed in anew while the call ran) or when it has been
// ended already: calls refused together, and calls made with the ended session afterwards, end
// it once. Answers whether this call ended it. Runs the session-end action once it has ended it.
bool end_expired_session(std::string_view auth_data);
// What else a session's end does, after the event: the application switches the connection off
// (see commands/auth/connection_end.h). Replaces the action set before; an empty one does nothing.
void set_session_end_action(std::function<void()> action);
// ERROR "[label] error: text" and, for the errors that carry another, "[label] source[0]: ...".
void log_api_error(std::string_view label, const AppError& error);
// The text form of a failed authenticated call made with `auth_data`, after end_expired_session
// for an E4005 and log_api_error("API", ...) for every other error.
std::string handle_api_failure(const AppError& error, std::string_view auth_data);

template <typename T>
TextResult<T> handle_token_expired(Result<T> result, std::string_view auth_data) {
  if (result) return std::move(*result);
  return std::unexpected(handle_api_failure(result.error(), auth_data));
}

// For the calls that judge an answer's status themselves: when the answer refuses the session,
// its end (handle_api_failure) and the E4005 text; none for every other answer.
std::optional<std::string> session_refusal_text(const ApiAnswer& answer, std::string_view auth_data);

// The body of an answer for a log line, with every credential replaced by "***".
std::string body_for_log(const Json& body);

}  // namespace pelio
