#pragma once
// The user's invitation codes and commission statistics, and new codes. The panel sends the
// statistics as an array by position; everywhere in the client (cache, pages, events) they are an
// object with named keys. None of these calls ends the session: a refusal, 401 included, is an
// ordinary failure here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/app_error.h"
#include "utils/json_strict.h"

namespace pelio {

struct InviteCode {
  std::optional<std::int64_t> id;
  std::int64_t user_id = 0;
  std::string code;
  std::int64_t status = 0;
  std::optional<std::int64_t> pv;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const InviteCode&) const = default;
};

struct InviteStat {
  std::int64_t registered_users = 0;
  std::int64_t valid_commission = 0;
  std::int64_t pending_commission = 0;
  std::int64_t commission_rate = 0;
  std::int64_t available_commission = 0;
  bool operator==(const InviteStat&) const = default;
};

struct InviteData {
  std::vector<InviteCode> codes;
  InviteStat stat;
  bool operator==(const InviteData&) const = default;
};

// One code ("struct InviteCode" in errors); also an array of the seven values.
TextResult<InviteCode> read_invite_code(const JsonNode& value);
// The panel's "data": unreadable codes give no codes, an unreadable "stat" five zeros.
InviteData invite_data_from_panel(const Json& data);
Json invite_data_json(const InviteData& data);
// The cache's text read back ("codes" and "stat" both required).
TextResult<InviteData> read_invite_data_text(std::string_view text);

// GET "/user/invite/fetch" with the saved session; failures in text form (E3003; E4005 when the
// panel refuses the session, which ends it).
TextResult<InviteData> api_fetch_invite_info();

// The cached data (a stale copy answered at once and refreshed in the background, which then
// sends `cache_updated`), else fetched and stored. `refresh_done` (tests) runs when a background
// refresh started by this call has ended.
TextResult<InviteData> get_invite_info(std::function<void()> refresh_done = {});

// GET "/user/invite/save"; on success the cached data is dropped so the next read shows the code.
TextResult<void> generate_invite_code();

}  // namespace pelio
