#pragma once
// The shop's order actions: create an order, read one, start its payment, cancel it. Each makes
// one request and touches nothing on the client: the cached order list learns of the change
// when it is next fetched. A refusal, 401 and the real panel's 403 included, is a failure of the
// action, never the end of the session.

#include <cstdint>
#include <optional>
#include <string>

#include "api/panel_records.h"
#include "utils/app_error.h"
#include "utils/json_strict.h"

namespace pelio {

// What the page does after a checkout: open `data` ("redirect"), or nothing (both null: the
// order was paid in full by balance or coupon).
struct CheckoutResult {
  std::optional<std::string> payment_type;
  std::optional<std::string> data;
};
Json checkout_result_json(const CheckoutResult& result);

// Each command ends a session the panel refuses (401, or 403 "未登录或登陆已过期") and fails
// with E4005; every other failure is an E3003.

// POST "/user/order/save" {"coupon_code"?, "period", "plan_id"}: the new order's trade number.
// A given coupon code is sent even when empty.
TextResult<std::string> save_order(std::int32_t plan_id, const std::string& period,
                                   const std::optional<std::string>& coupon_code);
// GET "/user/order/detail?trade_no=<percent-encoded>".
TextResult<OrderDetail> get_order_detail(const std::string& trade_no);
// POST "/user/order/checkout" {"method", "trade_no"}.
TextResult<CheckoutResult> checkout_order(const std::string& trade_no, std::int32_t method);
// POST "/user/order/cancel" {"trade_no"}.
TextResult<void> cancel_order(const std::string& trade_no);

}  // namespace pelio
