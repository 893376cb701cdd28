#include "api/user_info.h"

#include <limits>

#include "api/lenient.h"
#include "api/response_cache.h"
#include "api/session_generation.h"
#include "api/v2board.h"
#include "auth/credentials.h"
#include "utils/json_text.h"

namespace pelio {

namespace {

Json optional_json(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::string failure_message(const Json& body, std::string_view fallback) {
  return panel_message(body).value_or(std::string(fallback));
}

}  // namespace

Json user_info_json(const UserInfo& info) {
  Json out = Json::object();
  out["email"] = info.email;
  out["transfer_enable"] = info.transfer_enable;
  out["upload_traffic"] = info.upload_traffic;
  out["download_traffic"] = info.download_traffic;
  out["expired_at"] = optional_json(info.expired_at);
  out["plan_id"] = optional_json(info.plan_id);
  out["balance"] = optional_json(info.balance);
  out["commission_balance"] = optional_json(info.commission_balance);
  out["uuid"] = info.uuid;
  out["banned"] = info.banned;
  out["subscribe_token"] = optional_json(info.subscribe_token);
  out["subscribe_url"] = optional_json(info.subscribe_url);
  out["reset_day"] = optional_json(info.reset_day);
  out["plan_name"] = optional_json(info.plan_name);
  return out;
}

TextResult<UserInfo> read_user_info(std::string_view text) {
  auto document = parse_json_document(text);
  if (!document) return std::unexpected(document.error());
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
  if (answer->status >= 200 && answer->status <= 299 && body.is_object() && body.contains("data")) {
    auto info = read_panel_user_info(body.at("data"));
    if (!info) return fail(AppError::config_data("解析用户信息失败: " + info.error()));
    return std::move(*info);
  }
  return fail(AppError::api_request(failure_message(body, "获取用户信息失败")));
}

Result<UserInfo> api_fetch_subscribe(const V2boardClient& client, const std::string& auth_data) {
  auto answer =
      send_api_request(client, "GET", "/user/getSubscribe", build_request_headers(auth_data, {}, {}), std::nullopt);
  if (!answer) return fail(answer.error());
  if (auto checked = check_api_status(answer->status, answer->body); !checked) return fail(checked.error());
  const Json& body = answer->body;
  if (!(answer->status >= 200 && answer->status <= 299 && body.is_object() && body.contains("data"))) {
    return fail(AppError::api_request(failure_message(body, "获取订阅信息失败")));
  }
  const Json& data = body.at("data");
  const Json empty = Json::object();
  const Json& fields = data.is_object() ? data : empty;
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = fields.find(key);
    if (it == fields.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    const auto it = fields.find(key);
    return it == fields.end() ? std::nullopt : exact_i64(*it);
  };
  UserInfo info;
  info.email = text("email").value_or("");
  info.transfer_enable = integer("transfer_enable").value_or(0);
  info.upload_traffic = integer("u").value_or(0);
  info.download_traffic = integer("d").value_or(0);
  info.expired_at = integer("expired_at");
  info.subscribe_token = text("token");
  info.subscribe_url = text("subscribe_url");
  info.reset_day = integer("reset_day");
  if (const auto plan = fields.find("plan"); plan != fields.end() && plan->is_object()) {
    // Only the name is used, but a plan that is no readable plan has none.
    const auto id = plan->find("id");
    const auto name = plan->find("name");
    const auto transfer = plan->find("transfer_enable");
    const bool readable = id != plan->end() && exact_i64(*id) && *exact_i64(*id) >= std::numeric_limits<std::int32_t>::min() &&
                          *exact_i64(*id) <= std::numeric_limits<std::int32_t>::max() && name != plan->end() &&
                          name->is_string() && transfer != plan->end() && exact_i64(*transfer);
    if (readable) info.plan_name = name->get<std::string>();
  }

  auto user = api_fetch_user_info(client, auth_data);
  if (!user) return fail(user.error());
  info.plan_id = user->plan_id;
  info.balance = user->balance;
  info.commission_balance = user->commission_balance;
  info.uuid = user->uuid;
  info.banned = user->banned;
  return info;
}

TextResult<UserInfo> build_user_info(std::uint64_t generation) {
  auto& cache = response_cache();
  if (auto cached = cache.get<UserInfo>(CacheKey::user_info(), read_user_info)) return std::move(*cached);
  auto credentials = load_credentials();
  if (!credentials) return std::unexpected(AppError::message("未登录").into_error_text());
  auto client = create_api_client(panel_timeouts().operation);
  if (!client) return std::unexpected(client.error());
  auto info = handle_token_expired(api_fetch_subscribe(*client, credentials->auth_data), credentials->auth_data);
  if (!info) return info;
  cache.set_text_for_session(CacheKey::user_info(), json_to_text(user_info_json(*info)), generation);
  return info;
}

TextResult<UserInfo> build_user_info() { return build_user_info(current_session_generation()); }

}  // namespace pelio
