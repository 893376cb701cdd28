/*
 * Turns the active backend into a client for one call, builds request headers, judges the panel's
 * answers and ends a refused session. A refusal reaches end_expired_session through
 * handle_api_failure, either from an error that check_api_status made or from
 * session_refusal_text, which looks at the raw answer. The time-outs, the record of the last ended
 * session and the session-end action are shared state, each behind its own mutex.
 */
#include "api/v2board.h"

#include <functional>
#include <mutex>

#include "api/api_state.h"
#include "api/domain_mask.h"
#include "api/hidden_settings.h"
#include "api/response_cache.h"
#include "api/session_generation.h"
#include "api/user_refresh.h"
#include "auth/credentials.h"
#include "utils/app_handle.h"
#include "utils/json_text.h"
#include "utils/log.h"

namespace pelio {

namespace {

constexpr std::string_view log_target = "pelio_lib::api::v2board";

std::mutex timeouts_mutex;
PanelTimeouts timeouts_in_force;

// The session a refusal ended last, and the generation that began with its end.
struct EndedSession {
  std::string auth_data;
  std::uint64_t generation = 0;
};
std::mutex ended_session_mutex;
std::optional<EndedSession> ended_session;

std::mutex session_end_action_mutex;
std::function<void()> session_end_action;

bool usable_header_value(std::string_view value) {
  // The bytes are compared unsigned, so UTF-8 bytes from 0x80 up pass; as signed chars they would
  // fall below 0x20 and be refused.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Keys whose values are credentials or lead to them; never written to a log line.
bool secret_key(std::string_view key) {
  return key == "token" || key == "auth_data" || key == "password" || key == "subscribe_url" || key == "email_code" ||
         key == "authorization";
}

void redact(Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (secret_key(it.key())) {
        // The whole value goes, whatever its type, so an object or array under a secret key is not
        // searched further.
        it.value() = "***";
      } else {
        redact(it.value());
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) redact(element);
  }
}

}  // namespace

PanelTimeouts panel_timeouts() {
  std::lock_guard lock(timeouts_mutex);
  return timeouts_in_force;
}

void set_panel_timeouts(PanelTimeouts timeouts) {
  std::lock_guard lock(timeouts_mutex);
  timeouts_in_force = timeouts;
}

TextResult<std::pair<std::string, std::string>> get_api_state() {
  auto state = read_api_state();
  if (!state) return std::unexpected(AppError::message("E_API_NOT_INIT").into_error_text());
  return std::pair{state->best_api, state->api_path};
}

TextResult<V2boardClient> create_api_client(std::chrono::milliseconds timeout) {
  auto state = get_api_state();
  if (!state) return std::unexpected(state.error());
  auto http = build_masked_client(timeout, panel_user_agent());
  if (!http) return std::unexpected(AppError::message(http.error().message_text()).into_error_text());
  std::string base = state->first;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // `base` is a trimmed copy; the third member keeps the backend's base exactly as the state gave
  // it.
  return V2boardClient{std::move(base), std::move(*http), state->first, state->second};
}

HeaderList build_request_headers(const std::optional<std::string>& authorization,
                                 const std::optional<std::string_view>& content_type,
                                 const std::optional<std::string_view>& accept_language) {
  HeaderList headers;
  auto insert = [&headers](std::string name, std::string_view value) {
    // Dropped without an error: "a\tb" is kept, "a\nb" leaves the list without that header.
    if (!usable_header_value(value)) return;
    for (auto& header : headers) {
      if (header.first == name) {
        header.second = std::string(value);
        return;
      }
    }
    headers.emplace_back(std::move(name), std::string(value));
  };
  if (authorization) insert("authorization", *authorization);
  if (content_type) insert("content-type", *content_type);
  if (accept_language) insert("accept-language", *accept_language);
  return headers;
}

std::optional<std::string> panel_message(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  if (const auto errors = body.find("errors"); errors != body.end() && errors->is_object()) {
    // A field that holds neither a string nor a list starting with one is skipped; with no usable
    // field the search goes on to "message". {"errors":{"email":["taken"]},"message":"invalid"}
    // gives "taken".
    for (const auto& [field, texts] : errors->items()) {
      if (texts.is_string()) return texts.get<std::string>();
      if (texts.is_array() && !texts.empty() && texts.front().is_string()) return texts.front().get<std::string>();
    }
  }
  if (const auto message = body.find("message"); message != body.end() && message->is_string()) {
    return message->get<std::string>();
  }
  return std::nullopt;
}

std::string panel_message_or(const Json& body, std::string_view fallback) {
  // The fallback stands in only for a missing text: an empty "message" string is returned as it
  // is.
  return panel_message(body).value_or(std::string(fallback));
}

bool success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

bool panel_answer_has_data(std::uint16_t status, const Json& body) {
  return success_status(status) && body.is_object() && body.contains("data");
}

bool session_refused(std::uint16_t status, const Json& body) {
  // An answer without a text compares unequal, so a bare 403 is no refusal. The match is exact,
  // and a text found in "errors" is compared instead of "message".
  return status == 401 || (status == 403 && panel_message(body) == panel_session_refused);
}

Result<void> check_api_status(std::uint16_t status, const Json& body) {
  const std::string message = panel_message_or(body, "请求失败");
  if (session_refused(status, body)) {
    log_warn(log_target, "[API] Token expired (" + std::to_string(status) + "): " + message);
    return fail(AppError::session_expired());
  }
  if (status == 403) {
    log_warn(log_target, "[API] Forbidden (403): " + message);
    return fail(AppError::api_request(message));
  }
  if (status >= 500 && status <= 599) {
    log_error(log_target, "[API] Server error (" + std::to_string(status) + "): " + message);
    return fail(AppError::http_request("服务器错误: " + message));
  }
  // A 404 or 422 passes too, so the caller must still look at the answer itself, for instance with
  // panel_answer_has_data.
  return {};
}

bool end_expired_session(std::string_view auth_data) {
  {
    // Held from the check to the event, so of two calls refused together the second waits and then
    // finds the session already recorded as ended.
    std::lock_guard lock(ended_session_mutex);
    const auto saved = load_credentials();
    // A late refusal of session A after a sign-in as B stops here and leaves B alone.
    if (!saved || saved->auth_data != auth_data) {
      log_debug(log_target, "[Auth] Refused session is no longer the saved one; nothing to end");
      return false;
    }
    // A sign-in or sign-out moves the generation, so an equal session text later is a new session.
    if (ended_session && ended_session->auth_data == auth_data &&
        ended_session->generation == current_session_generation()) {
      return false;
    }
    log_warn("pelio_lib::auth", "[Auth] Token expired, clearing cache and stopping refresh task");
    // The generation moves first: background work of this session drops what it fetches.
    ended_session = EndedSession{std::string(auth_data), begin_new_session_generation()};
    response_cache().clear_all();
    // This only signals: the loop may still be in a round, whose result the moved generation makes
    // stale.
    stop_user_refresh_task();
    emit_global("session_expired", R"({"reason":"token_expired"})");
  }
  // The connection of the ended session goes too, whether or not a page is open to ask for it.
  std::function<void()> action;
  {
    std::lock_guard lock(session_end_action_mutex);
    // Copied under the lock and called outside both locks, so the action may itself set a new
    // action, or take long without holding up other refused calls.
    action = session_end_action;
  }
  if (action) action();
  return true;
}

void set_session_end_action(std::function<void()> action) {
  std::lock_guard lock(session_end_action_mutex);
  session_end_action = std::move(action);
}

void log_api_error(std::string_view label, const AppError& error) {
  const std::string prefix = "[" + std::string(label) + "]";
  log_error(log_target, prefix + " error: " + error.message_text());
  switch (error.kind()) {
    case AppError::Kind::CoreProcess:
    case AppError::Kind::PermissionSource:
    case AppError::Kind::NetworkSource:
    case AppError::Kind::HttpRequest:
    case AppError::Kind::RemoteConfigUnavailable:
      log_error(log_target, prefix + " source[0]: " + error.first());
      break;
    default: break;
  }
}

std::string handle_api_failure(const AppError& error, std::string_view auth_data) {
  if (error.kind() == AppError::Kind::SessionExpired) {
    // The result is ignored: the call that ended the session and those that came later get the
    // same text.
    end_expired_session(auth_data);
    return AppError::session_expired().into_error_text();
  }
  log_api_error("API", error);
  return error.into_error_text();
}

std::optional<std::string> session_refusal_text(const ApiAnswer& answer, std::string_view auth_data) {
  if (!session_refused(answer.status, answer.body)) return std::nullopt;
  log_warn(log_target, "[API] Token expired (" + std::to_string(answer.status) + "): " +
                           panel_message_or(answer.body, "请求失败"));
  return handle_api_failure(AppError::session_expired(), auth_data);
}

std::string body_for_log(const Json& body) {
  // Redaction works in place, so it gets a copy and the caller's answer keeps its values.
  Json copy = body;
  redact(copy);
  return json_to_text(copy);
}

}  // namespace pelio
