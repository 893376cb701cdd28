#pragma once
// The signed-in user's account record, assembled from the panel's "/user/getSubscribe" (e-mail,
// traffic, expiry, subscription) and "/user/info" (plan, balances, uuid, banned), and the cached
// way to get it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/transport.h"
#include "utils/app_error.h"
#include "utils/json_strict.h"

namespace pelio {

struct UserInfo {
  std::string email;
  std::int64_t transfer_enable = 0;
  std::int64_t upload_traffic = 0;
  std::int64_t download_traffic = 0;
  std::optional<std::int64_t> expired_at;
  std::optional<std::int64_t> plan_id;
  std::optional<std::int64_t> balance;
  std::optional<std::int64_t> commission_balance;
  std::string uuid;
  bool banned = false;
  std::optional<std::string> subscribe_token;
  std::optional<std::string> subscribe_url;
  std::optional<std::int64_t> reset_day;
  std::optional<std::string> plan_name;
  bool operator==(const UserInfo&) const = default;
};

// The 14 keys in order.
Json user_info_json(const UserInfo& info);
// The cache's text read back ("struct User" in errors; "u"/"d" taken for the traffic figures).
TextResult<UserInfo> read_user_info(std::string_view text);

// The panel's "/user/info" record ("struct UserInfo" in errors).
struct PanelUserInfo {
  std::string email;
  std::int64_t transfer_enable = 0;
  std::int64_t upload_traffic = 0;
  std::int64_t download_traffic = 0;
  std::optional<std::int64_t> expired_at;
  std::optional<std::int64_t> plan_id;
  std::optional<std::int64_t> balance;
  std::optional<std::int64_t> commission_balance;
  std::string uuid;
  bool banned = false;
  std::optional<std::string> token;
  std::optional<std::string> subscribe_url;
  std::optional<std::int64_t> reset_day;
};
TextResult<PanelUserInfo> read_panel_user_info(const Json& data);

Result<PanelUserInfo> api_fetch_user_info(const V2boardClient& client, const std::string& auth_data);
Result<UserInfo> api_fetch_subscribe(const V2boardClient& client, const std::string& auth_data);

// A fresh cached record, else fetched with the saved session and stored (only while the session
// of `generation` is still current). Failures in text form; a refused session ends it.
TextResult<UserInfo> build_user_info(std::uint64_t generation);
TextResult<UserInfo> build_user_info();

}  // namespace pelio
