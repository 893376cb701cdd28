/*
 * Builds the user's account record and converts it to and from the JSON text kept in the response
 * cache. build_user_info tries the cache first; on a miss it loads the saved credentials, creates
 * a client and calls api_fetch_subscribe, which in turn calls api_fetch_user_info and merges both
 * answers into one UserInfo. The result is written with user_info_json and stored under the
 * user-info key, where read_user_info picks it up on the next call. A new field therefore has to
 * be added to the writer and the reader together, or it is lost on a cached read.
 */
#include "api/user_info.h"

#include <limits>

#include "api/lenient.h"
#include "api/response_cache.h"
#include "api/session_generation.h"
#include "api/v2board.h"
#include "auth/credentials.h"
#include "utils/json_text.h"

namespace pelio {

Json user_info_json(const UserInfo& info) {
  Json out = Json::object();
  out["email"] = info.email;
  out["transfer_enable"] = info.transfer_enable;
  out["upload_traffic"] = info.upload_traffic;
  out["download_traffic"] = info.download_traffic;
  // An empty optional is written as null rather than left out, so the object has the same keys for
  // each user.
  out["expired_at"] = json_or_null(info.expired_at);
  out["plan_id"] = json_or_null(info.plan_id);
  out["balance"] = json_or_null(info.balance);
  out["commission_balance"] = json_or_null(info.commission_balance);
  out["uuid"] = info.uuid;
  out["banned"] = info.banned;
  out["subscribe_token"] = json_or_null(info.subscribe_token);
  out["subscribe_url"] = json_or_null(info.subscribe_url);
  out["reset_day"] = json_or_null(info.reset_day);
  out["plan_name"] = json_or_null(info.plan_name);
  return out;
}

TextResult<UserInfo> read_user_info(std::string_view text) {
  auto document = parse_json_document(text);
  if (!document) return std::unexpected(document.error());
  // The field readers below write straight into info, so a failed read may leave it half filled;
  // it is returned only when the whole record was read.
  UserInfo info;
  const JsonField fields[] = {
      {"email", {}, true, json_into(info.email)},
      {"transfer_enable", {}, false, lenient_i64_into(info.transfer_enable)},
      {"upload_traffic", "u", false, lenient_i64_into(info.upload_traffic)},
      {"download_traffic", "d", false, lenient_i64_into(info.download_traffic)},
      {"expired_at", {}, false, lenient_i64_opt_into(info.expired_at)},
      {"plan_id", {}, false, lenient_i64_opt_into(info.plan_id)},
      {"balance", {}, false, lenient_i64_opt_into(info.balance)},
      {"commission_balance", {}, false, lenient_i64_opt_into(info.commission_balance)},
      {"uuid", {}, false, json_into(info.uuid)},
      {"banned", {}, false, flexible_bool_into(info.banned)},
      {"subscribe_token", {}, false, json_into(info.subscribe_token)},
      {"subscribe_url", {}, false, json_into(info.subscribe_url)},
      {"reset_day", {}, false, lenient_i64_opt_into(info.reset_day)},
      {"plan_name", {}, false, json_into(info.plan_name)},
  };
  if (auto read = read_json_record(document->node(), "struct User", fields); !read) return std::unexpected(read.error());
  return info;
}

TextResult<PanelUserInfo> read_panel_user_info(const Json& data) {
  PanelUserInfo info;
  const JsonField fields[] = {
      {"email", {}, true, json_into(info.email)},
      {"transfer_enable", {}, true, json_into(info.transfer_enable)},
      {"upload_traffic", "u", false, json_into(info.upload_traffic)},
      {"download_traffic", "d", false, json_into(info.download_traffic)},
      {"expired_at", {}, false, json_into(info.expired_at)},
      {"plan_id", {}, false, json_into(info.plan_id)},
      {"balance", {}, false, json_into(info.balance)},
      {"commission_balance", {}, false, json_into(info.commission_balance)},
      {"uuid", {}, false, json_into(info.uuid)},
      {"banned", {}, false, lenient_bool_into(info.banned)},
      {"token", {}, false, json_into(info.token)},
      {"subscribe_url", {}, false, json_into(info.subscribe_url)},
      {"reset_day", {}, false, json_into(info.reset_day)},
  };
  // The data is already parsed by send_api_request, so the node wraps it directly and, unlike in
  // read_user_info, no text is parsed here.
  if (auto read = read_json_record(JsonNode(data), "struct UserInfo", fields, {.allow_array = true}); !read) {
    return std::unexpected(read.error());
  }
  return info;
}

Result<PanelUserInfo> api_fetch_user_info(const V2boardClient& client, const std::string& auth_data) {
  auto answer = send_api_request(client, "GET", "/user/info", build_request_headers(auth_data, {}, {}), std::nullopt);
  if (!answer) return fail(answer.error());
  if (auto checked = check_api_status(answer->status, answer->body); !checked) return fail(checked.error());
  const Json& body = answer->body;
  // This test guards the at("data") below, which would throw on an object without that key. An
  // answer that fails it is reported with the panel's message or the fallback text.
  if (panel_answer_has_data(answer->status, body)) {
    auto info = read_panel_user_info(body.at("data"));
    if (!info) return fail(AppError::config_data("解析用户信息失败: " + info.error()));
    return std::move(*info);
  }
  return fail(AppError::api_request(panel_message_or(body, "获取用户信息失败")));
}

// Makes two requests in sequence. The record is returned only if both succeed: an error from the
// second one discards everything read from the first.
Result<UserInfo> api_fetch_subscribe(const V2boardClient& client, const std::string& auth_data) {
  auto answer =
      send_api_request(client, "GET", "/user/getSubscribe", build_request_headers(auth_data, {}, {}), std::nullopt);
  if (!answer) return fail(answer.error());
  if (auto checked = check_api_status(answer->status, answer->body); !checked) return fail(checked.error());
  const Json& body = answer->body;
  if (!panel_answer_has_data(answer->status, body)) {
    return fail(AppError::api_request(panel_message_or(body, "获取订阅信息失败")));
  }
  const Json& data = body.at("data");
  UserInfo info;
  // Values that cannot be read here do not fail the call: the e-mail falls back to an empty text
  // and the traffic figures to 0, while the optional fields below stay empty.
  info.email = text_member(data, "email").value_or("");
  info.transfer_enable = exact_i64_member(data, "transfer_enable").value_or(0);
  info.upload_traffic = exact_i64_member(data, "u").value_or(0);
  info.download_traffic = exact_i64_member(data, "d").value_or(0);
  info.expired_at = exact_i64_member(data, "expired_at");
  info.subscribe_token = text_member(data, "token");
  info.subscribe_url = text_member(data, "subscribe_url");
  info.reset_day = exact_i64_member(data, "reset_day");
  if (data.is_object() && data.contains("plan")) {
    // Only the name is used, but a plan that is no readable plan has none.
    const Json& plan = data.at("plan");
    const auto id = exact_i64_member(plan, "id");
    auto name = text_member(plan, "name");
    // The id must fit 32 bits: 2147483648 is one above the maximum, so plan_name stays empty even
    // if a name is there. transfer_enable is tested only for being readable, so a value of 0
    // passes.
    const bool readable = id && *id >= std::numeric_limits<std::int32_t>::min() &&
                          *id <= std::numeric_limits<std::int32_t>::max() && name &&
                          exact_i64_member(plan, "transfer_enable");
    if (readable) info.plan_name = std::move(name);
  }

  auto user = api_fetch_user_info(client, auth_data);
  if (!user) return fail(user.error());
  // Only these five fields come from the second answer; its e-mail, traffic, expiry and
  // subscription values are ignored in favour of those read above.
  info.plan_id = user->plan_id;
  info.balance = user->balance;
  info.commission_balance = user->commission_balance;
  info.uuid = user->uuid;
  info.banned = user->banned;
  return info;
}

TextResult<UserInfo> build_user_info(std::uint64_t generation) {
  auto& cache = response_cache();
  // A stale entry, or one that read_user_info refuses, also comes back empty and leads to a fetch.
  if (auto cached = cache.get<UserInfo>(CacheKey::user_info(), read_user_info)) return std::move(*cached);
  auto credentials = load_credentials();
  if (!credentials) return std::unexpected(AppError::message("未登录").into_error_text());
  auto client = create_api_client(panel_timeouts().operation);
  if (!client) return std::unexpected(client.error());
  // The credentials used for the request go along with its result, so that a refused session can
  // be matched to the sign-in it belongs to.
  auto info = handle_token_expired(api_fetch_subscribe(*client, credentials->auth_data), credentials->auth_data);
  if (!info) return info;
  // The result of the store is not looked at: if the session ended during the fetch, the record is
  // still returned though not cached. Callers that publish it must check the session themselves,
  // as the refresh loop does.
  cache.set_text_for_session(CacheKey::user_info(), json_to_text(user_info_json(*info)), generation);
  return info;
}

// The generation is taken before the credentials are loaded and the requests sent, so a sign-out
// at any later point makes the store be refused.
TextResult<UserInfo> build_user_info() { return build_user_info(current_session_generation()); }

}  // namespace pelio
