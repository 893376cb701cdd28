/*
 * Posts a typed code to the panel and sorts the outcome into an error, when no usable answer came
 * or the session was refused, or a result holding the panel's verdict. Both public calls go
 * through post_code, which opens the session, sends the body and filters the failures. They then
 * test the answer for data before reading a figure from it.
 */
#include "api/coupons.h"

#include <nlohmann/json.hpp>

#include "api/lenient.h"
#include "api/panel_session.h"
#include "api/response_cache.h"
#include "api/v2board.h"

namespace pelio {

namespace {

TextResult<ApiAnswer> post_code(std::string_view endpoint, const Json& body) {
  std::uint16_t status = 0;
  auto session = open_panel_session(panel_timeouts().operation);
  if (!session) return std::unexpected(session.error());
  auto answer = send_api_request(session->client, "POST", endpoint,
                                 build_request_headers(session->auth_data, json_content_type, std::nullopt), body, status);
  // The stock panel has no gift-card route: its 404 is an HTML page (JSON only when asked for).
  if (status == 404 && endpoint == "/user/redeemgiftcard") {
    // Tested before the answer itself: an HTML page need not parse as JSON, and the general
    // failure text would then hide the real reason.
    return std::unexpected(AppError::message(std::string(gift_cards_unsupported)).into_error_text());
  }
  if (!answer) return std::unexpected(wrapped_failure_text(answer.error()));
  // A refused session can arrive as an ordinary answer, so it is sorted out here, before a caller
  // takes it for a verdict on the code.
  if (auto refused = session_refusal_text(*answer, session->auth_data)) return std::unexpected(std::move(*refused));
  return std::move(*answer);
}

}  // namespace

Json coupon_check_json(const CouponCheckResult& result) {
  // All five keys are written every time, so a reader need not test for missing ones.
  Json out = Json::object();
  out["valid"] = result.valid;
  out["name"] = json_or_null(result.name);
  out["type"] = json_or_null(result.type);
  out["value"] = json_or_null(result.value);
  out["error"] = json_or_null(result.error);
  return out;
}

Json gift_card_json(const GiftCardRedeemResult& result) {
  Json out = Json::object();
  out["success"] = result.success;
  out["type"] = json_or_null(result.type);
  out["value"] = json_or_null(result.value);
  out["error"] = json_or_null(result.error);
  return out;
}

TextResult<CouponCheckResult> check_coupon(std::int32_t plan_id, const std::string& code) {
  auto answer = post_code("/user/coupon/check", Json{{"code", code}, {"plan_id", plan_id}});
  if (!answer) return std::unexpected(answer.error());
  CouponCheckResult result;
  // Must precede at("data"), which throws when the key is missing; valid stays false on this path.
  if (!panel_answer_has_data(answer->status, answer->body)) {
    result.error = panel_message_or(answer->body, "优惠券无效");
    return result;
  }
  const Json& data = answer->body.at("data");
  result.valid = true;
  result.name = text_member(data, "name");
  result.type = exact_i64_member(data, "type");
  result.value = exact_i64_member(data, "value");
  return result;
}

TextResult<GiftCardRedeemResult> redeem_gift_card(const std::string& code) {
  auto answer = post_code("/user/redeemgiftcard", Json{{"giftcard", code}});
  if (!answer) return std::unexpected(answer.error());
  GiftCardRedeemResult result;
  if (!panel_answer_has_data(answer->status, answer->body)) {
    result.error = panel_message_or(answer->body, "兑换失败");
    return result;
  }
  // The fork answers "data": true with the figures beside it; a panel that puts them inside
  // "data" is read there.
  const Json& data = answer->body.at("data");
  // With {"data": true, "type": 1, "value": 500} the figures come from the body; with {"data":
  // {"type": 1, "value": 500}} they come from data.
  const Json& figures = data.is_object() ? data : answer->body;
  result.success = true;
  result.type = exact_i64_member(figures, "type");
  result.value = exact_i64_member(figures, "value");
  // The card changed the account (balance, expiry, traffic): the next read goes to the panel.
  response_cache().invalidate(CacheKey::user_info());
  return result;
}

}  // namespace pelio
