/*
 * Runs the account calls against the panel in one pattern: build a client, send a POST, let
 * refusal() judge the answer and turn a failed call into error text. Sign-in and registration go
 * further: they take token and auth_data from the answer and pass them to finish_sign_in, which
 * opens a new session generation, saves the credentials and reads the account. Those saved
 * credentials are what has_credentials, check_session and logout work on. Starting a session and
 * ending one both move the generation on, which cuts off work still running for the session
 * before.
 */
#include "api/account.h"

#include <chrono>

#include "api/oss_init.h"
#include "api/response_cache.h"
#include "api/session_generation.h"
#include "api/user_refresh.h"
#include "api/v2board.h"
#include "auth/credentials.h"
#include "utils/log.h"
#include "utils/url.h"

namespace pelio {

namespace {

constexpr std::string_view commands_target = "pelio_lib::commands::auth";
constexpr std::string_view panel_target = "pelio_lib::api::v2board";

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The judgement of a sign-in answer: the refusal text, or none for an answer to go on with.
std::optional<std::string> refusal(const ApiAnswer& answer, bool wants_true, std::string_view fallback) {
  const Json& body = answer.body;
  bool ok = panel_answer_has_data(answer.status, body);
  // The type is tested first because get<bool> throws on anything but a boolean. Callers that need
  // no more than a confirmation pass wants_true; sign-in and registration pass false, as their
  // data is an object that read_sign_in takes apart.
  if (ok && wants_true) ok = body.at("data").is_boolean() && body.at("data").get<bool>();
  if (ok) return std::nullopt;
  return panel_message_or(body, fallback);
}

// Lets sign-in and registration share read_sign_in while each keeps its own wording for a missing
// token or auth_data.
struct SignInText {
  std::string_view fallback;
  std::string_view missing_token;
  std::string_view missing_auth_data;
};

// Call this only after refusal() returned none: at("data") throws when the key is absent. The
// token is checked first, so an answer lacking both values gives the missing_token text, which
// also covers data that is no object and a token that is no string.
Result<AuthCredentials> read_sign_in(const ApiAnswer& answer, const SignInText& texts) {
  const Json& data = answer.body.at("data");
  const auto token = data.is_object() ? data.find("token") : data.end();
  if (!data.is_object() || token == data.end() || !token->is_string()) {
    return fail(AppError::api_request(std::string(texts.missing_token)));
  }
  const auto auth_data = data.find("auth_data");
  if (auth_data == data.end() || !auth_data->is_string()) {
    return fail(AppError::api_request(std::string(texts.missing_auth_data)));
  }
  // The time stays 0 until finish_sign_in sets saved_at, just before saving.
  return AuthCredentials{token->get<std::string>(), auth_data->get<std::string>(), 0};
}

// Saves the new session and reads the account with it: the part sign-in and registration share.
TextResult<UserInfo> finish_sign_in(const V2boardClient& client, AuthCredentials credentials,
                                    std::string_view full_user_label) {
  credentials.saved_at = now_seconds();
  // A new session: whatever still runs for the previous one must not write into it.
  begin_new_session_generation();
  // Saving comes before the account is read, so when api_fetch_subscribe fails the caller gets an
  // error while the new credentials remain stored.
  if (auto saved = save_credentials(credentials); !saved) {
    return std::unexpected(AppError::message(saved.error().message_text()).into_error_text());
  }
  auto info = api_fetch_subscribe(client, credentials.auth_data);
  if (!info) {
    log_api_error(full_user_label, info.error());
    return std::unexpected(AppError::message(info.error().message_text()).into_error_text());
  }
  return std::move(*info);
}

// Logs the original error under the label, then repacks its message text through
// AppError::message, so callers get one form of failure whatever went wrong underneath.
std::string runtime_failure(std::string_view label, const AppError& error) {
  log_api_error(label, error);
  return AppError::message(error.message_text()).into_error_text();
}

}  // namespace

namespace {

// The panel was not reached at all (no connection, or no answer in time): the failures a panel
// that moved gives, unlike any answer of a panel that is there.
bool reached_no_panel(const AppError& error) {
  if (error.code() == AppError::network_plain_a().code()) return true;
  // The code of http_request alone is not enough, since errors with other details can share it;
  // the details must equal this text exactly. If the wording changes where the error is made,
  // login no longer recognises the failure and skips its second request.
  return error.code() == AppError::http_request({}).code() && error.details() == "无法连接到服务器";
}

}  // namespace

// Sends at most two sign-in requests, the second only when the first reached no panel and another
// address turned up. A panel that answered is not asked again, so a wrong password is sent once.
TextResult<UserInfo> login(const std::string& email, const std::string& password) {
  log_info(commands_target, "Login attempt for: " + email);
  auto client = create_api_client(panel_timeouts().operation);
  if (!client) return std::unexpected(client.error());
  log_info(panel_target, "Login request to: " + client->base_url + "/" + join_api_url(client->api_path, "/passport/auth/login"));
  const Json body{{"email", email}, {"password", password}};
  auto answer = send_api_request(*client, "POST", "/passport/auth/login",
                                 build_request_headers(std::nullopt, json_content_type, sign_in_language), body);
  // The panel did not answer at its address: it may have moved. The failed call set off a
  // re-read of the links; once that ends, a new address it found gets this same sign-in, so the
  // press that finds the panel is the one that signs in.
  if (!answer && reached_no_panel(answer.error())) {
    const std::string tried = client->base_url;
    // The wait is bounded by twice the operation timeout: with a timeout of 10 s, the user may
    // wait another 20 s before the retry or the error.
    if (wait_for_panel_rediscovery(panel_timeouts().operation * 2)) {
      // A new client is built to pick up the address now in force. If it cannot be built, or its
      // base_url is the one that just failed, there is no retry and the first error is reported
      // below.
      if (auto moved = create_api_client(panel_timeouts().operation); moved && moved->base_url != tried) {
        log_info(panel_target, "Panel moved; login request to: " + moved->base_url);
        *client = std::move(*moved);
        // The client is already replaced at this point, so finish_sign_in reads the account from
        // the new address too. This answer takes the place of the failed one in the checks that
        // follow.
        answer = send_api_request(*client, "POST", "/passport/auth/login",
                                  build_request_headers(std::nullopt, json_content_type, sign_in_language), body);
      }
    }
  }
  if (!answer) return std::unexpected(runtime_failure("Login", answer.error()));
  log_info(panel_target, "Login response status: " + std::to_string(answer->status));
  // An answer that arrived can still be a refusal, so it is judged apart from the failed call
  // above.
  if (auto refused = refusal(*answer, false, "登录失败")) {
    log_warn(panel_target, "Login failed: " + *refused);
    return std::unexpected(runtime_failure("Login", AppError::api_request(*refused)));
  }
  auto credentials = read_sign_in(*answer, {"登录失败", "登录响应缺少 token", "登录响应缺少 auth_data"});
  if (!credentials) return std::unexpected(runtime_failure("Login", credentials.error()));
  auto info = finish_sign_in(*client, std::move(*credentials), "Login:GetFullUser");
  if (info) log_info(commands_target, "Login successful for: " + email);
  return info;
}

// Follows the path of login without its second request: a panel that cannot be reached ends the
// registration with an error. Success also signs the user in, because the answer carries the
// session itself.
TextResult<UserInfo> register_account(const std::string& email, const std::string& password,
                                      const std::string& email_code, const std::optional<std::string>& invite_code) {
  log_info(commands_target, "Register attempt for: " + email);
  auto client = create_api_client(panel_timeouts().operation);
  if (!client) return std::unexpected(client.error());
  Json body{{"email", email}, {"email_code", email_code}};
  // Without an invite code the key is left out of the body; an empty text that was passed in is
  // sent as it is.
  if (invite_code) body["invite_code"] = *invite_code;
  body["password"] = password;
  auto answer = send_api_request(*client, "POST", "/passport/auth/register",
                                 build_request_headers(std::nullopt, json_content_type, std::nullopt), body);
  if (!answer) return std::unexpected(runtime_failure("Register", answer.error()));
  if (auto refused = refusal(*answer, false, "注册失败")) {
    log_warn(panel_target, "[Register] Failed: status=" + std::to_string(answer->status) + ", error=" + *refused +
                               ", body=" + body_for_log(answer->body));
    return std::unexpected(runtime_failure("Register", AppError::api_request(*refused)));
  }
  auto credentials = read_sign_in(*answer, {"注册失败", "注册响应缺少 token", "注册响应缺少 auth_data"});
  if (!credentials) return std::unexpected(runtime_failure("Register", credentials.error()));
  auto info = finish_sign_in(*client, std::move(*credentials), "Register:GetFullUser");
  if (info) log_info(commands_target, "Register successful for: " + email);
  return info;
}

TextResult<void> send_email_verify(const std::string& email) {
  log_info(commands_target, "Sending email verification to: " + email);
  auto client = create_api_client(panel_timeouts().operation);
  if (!client) return std::unexpected(client.error());
  auto answer = send_api_request(*client, "POST", "/passport/comm/sendEmailVerify",
                                 build_request_headers(std::nullopt, json_content_type, std::nullopt), Json{{"email", email}});
  if (!answer) return std::unexpected(runtime_failure("SendEmailVerify", answer.error()));
  // Only a data of true counts as sent: {"data": false} is refused even with status 200.
  if (auto refused = refusal(*answer, true, "发送验证码失败")) {
    log_warn(panel_target, "[SendEmailVerify] Failed: status=" + std::to_string(answer->status) + ", error=" + *refused +
                               ", body=" + body_for_log(answer->body));
    return std::unexpected(runtime_failure("SendEmailVerify", AppError::api_request(*refused)));
  }
  log_info(commands_target, "Email verification sent to: " + email);
  return {};
}

// Leaves the saved credentials and the session generation alone and does not sign in afterwards;
// the user logs in with the new password as a separate step.
TextResult<void> reset_password(const std::string& email, const std::string& password, const std::string& email_code) {
  log_info(commands_target, "Password reset attempt for: " + email);
  auto client = create_api_client(panel_timeouts().operation);
  if (!client) return std::unexpected(client.error());
  const Json body{{"email", email}, {"email_code", email_code}, {"password", password}};
  auto answer = send_api_request(*client, "POST", "/passport/auth/forget",
                                 build_request_headers(std::nullopt, json_content_type, std::nullopt), body);
  if (!answer) return std::unexpected(runtime_failure("ResetPassword", answer.error()));
  if (auto refused = refusal(*answer, true, "重置密码失败")) {
    return std::unexpected(runtime_failure("ResetPassword", AppError::api_request(*refused)));
  }
  log_info(commands_target, "Password reset successful for: " + email);
  return {};
}

// Looks at the stored credentials without asking the panel, so true does not mean that the session
// is still accepted.
bool has_credentials() { return load_credentials().has_value(); }

// False has several causes: no saved credentials, no client, or a failed request. A lost
// connection therefore looks the same as a rejected session, and false alone does not prove that
// the panel refused it.
bool check_session() {
  auto credentials = load_credentials();
  if (!credentials) return false;
  // The check runs under its own session_check timeout, not the operation timeout of the other
  // calls.
  auto client = create_api_client(panel_timeouts().session_check);
  if (!client) return false;
  const bool valid = api_fetch_user_info(*client, credentials->auth_data).has_value();
  log_debug(commands_target, std::string("Session check: ") + (valid ? "true" : "false"));
  return valid;
}

TextResult<void> logout() {
  log_info(commands_target, "Logging out");
  stop_user_refresh_task();
  // The generation moves before the cache is emptied: a background store that comes later is
  // dropped, one that came earlier is cleared.
  begin_new_session_generation();
  response_cache().clear_all();
  // Deleting comes last. If it fails, the error is returned with the refresh already stopped, the
  // generation moved on and the cache empty.
  if (auto deleted = delete_credentials(); !deleted) {
    return std::unexpected(AppError::message(deleted.error().message_text()).into_error_text());
  }
  log_info(commands_target, "Logout successful");
  return {};
}

}  // namespace pelio
