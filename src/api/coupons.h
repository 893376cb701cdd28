#pragma once
// Codes the user types in: a coupon checked against a plan, a gift card redeemed. A refused code
// is an ordinary answer (the flag false and the panel's message), never an error and never the
// end of the session; errors are kept for when no answer came.
//
// Gift cards exist only on the maintained fork of the panel, which answers {"data": true, "type",
// "value"} with the two figures beside "data". The stock panel has no such route and answers 404
// with an HTML page: that is reported as the panel not offering gift cards.

#include <cstdint>
#include <optional>
#include <string>

#include "utils/app_error.h"
#include "utils/json_strict.h"

namespace pelio {

struct CouponCheckResult {
  bool valid = false;
  std::optional<std::string> name;
  std::optional<std::int64_t> type;
  std::optional<std::int64_t> value;
  std::optional<std::string> error;
};

struct GiftCardRedeemResult {
  bool success = false;
  std::optional<std::int64_t> type;
  std::optional<std::int64_t> value;
  std::optional<std::string> error;
};

inline constexpr std::string_view gift_cards_unsupported = "当前面板不支持礼品卡兑换";

Json coupon_check_json(const CouponCheckResult& result);
Json gift_card_json(const GiftCardRedeemResult& result);

// POST "/user/coupon/check" {"code", "plan_id"}; failures in text form (E3003; E4005 when the
// panel refuses the session, which ends it).
TextResult<CouponCheckResult> check_coupon(std::int32_t plan_id, const std::string& code);
// POST "/user/redeemgiftcard" {"giftcard"}; an accepted card drops the cached user information.
TextResult<GiftCardRedeemResult> redeem_gift_card(const std::string& code);

}  // namespace pelio
