/*
 * Sends the shop's four order actions to the panel and turns each answer into a value or an error
 * text. Each action builds its body or query and passes it to order_request, which opens the saved
 * session, sends the request and deals with transport failures and session refusals. What returns
 * from there can still carry a failing status, so each action judges status and body itself.
 * Creating and reading an order need a "data" member, checkout also looks at "type", and
 * cancelling goes by the status alone.
 */
#include "api/orders.h"

#include <nlohmann/json.hpp>

#include "api/lenient.h"
#include "api/panel_session.h"
#include "api/v2board.h"
#include "utils/json_text.h"
#include "utils/log.h"
#include "utils/percent.h"

namespace pelio {

namespace {

constexpr std::string_view log_target = "pelio_lib::api::v2board";

// One order request with the saved session; failures already in text form.
TextResult<ApiAnswer> order_request(std::string_view method, const std::string& endpoint, const std::optional<Json>& body) {
  auto session = open_panel_session(panel_timeouts().operation);
  if (!session) return std::unexpected(session.error());
  // A content type is sent only along with a body, so the GET for an order's details carries none.
  const std::optional<std::string_view> content_type =
      body ? std::optional<std::string_view>(json_content_type) : std::nullopt;
  auto answer = send_api_request(session->client, method, endpoint,
                                 build_request_headers(session->auth_data, content_type, std::nullopt), body);
  if (!answer) return std::unexpected(wrapped_failure_text(answer.error()));
  // Comes before the answer is handed back, so a refused session is reported as such and not as a
  // failure of the particular order action.
  if (auto refused = session_refusal_text(*answer, session->auth_data)) return std::unexpected(std::move(*refused));
  return std::move(*answer);
}

// An answer that carries a `data` member in a non-empty object with a 2xx status.
const Json* data_of(const ApiAnswer& answer) {
  // The pointer returned leads into answer.body, so it is valid only while the answer lives and is
  // unchanged. A "data" member that is null still gives a pointer; only a missing member gives
  // nullptr, and callers check the kind themselves.
  const Json& body = answer.body;
  if (!success_status(answer.status) || !body.is_object() || body.empty()) return nullptr;
  const auto data = body.find("data");
  return data == body.end() ? nullptr : &*data;
}

// Log form only: -1 becomes Some(-1) and an absent value None. The text overload quotes its value,
// so an empty text can be told from none.
std::string debug_option(const std::optional<std::int64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}
std::string debug_option(const std::optional<std::string>& value) {
  return value ? "Some(" + json_quote(*value) + ")" : "None";
}

}  // namespace

// Both keys are written in every case; an order with nothing left to pay has null for both.
Json checkout_result_json(const CheckoutResult& result) {
  Json out = Json::object();
  out["payment_type"] = result.payment_type ? Json(*result.payment_type) : Json(nullptr);
  out["data"] = result.data ? Json(*result.data) : Json(nullptr);
  return out;
}

TextResult<std::string> save_order(std::int32_t plan_id, const std::string& period,
                                   const std::optional<std::string>& coupon_code) {
  // Keys in alphabetical order, as the panel's other clients send them.
  Json body = Json::object();
  if (coupon_code) body["coupon_code"] = *coupon_code;
  body["period"] = period;
  body["plan_id"] = plan_id;
  auto answer = order_request("POST", "/user/order/save", body);
  if (!answer) return std::unexpected(answer.error());
  const Json* data = data_of(*answer);
  // A 2xx answer is not enough: the trade number must be a text, and a number or null in "data"
  // counts as a refusal.
  if (data == nullptr || !data->is_string()) return std::unexpected(panel_refusal_text(answer->body, "创建订单失败"));
  return data->get<std::string>();
}

TextResult<OrderDetail> get_order_detail(const std::string& trade_no) {
  // Encoded so that a character such as "&" in the trade number stays part of the value and does
  // not begin another parameter.
  auto answer = order_request("GET", "/user/order/detail?trade_no=" + percent_encode(trade_no), std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  const Json* data = data_of(*answer);
  // Two failures are kept apart: an answer without "data" is reported as the panel's refusal,
  // while "data" that does not read as an order is reported as a parsing failure with the reader's
  // reason.
  if (data == nullptr) return std::unexpected(panel_refusal_text(answer->body, "获取订单详情失败"));
  auto order = read_order_detail(*data);
  if (!order) return std::unexpected(wrapped_failure_text(AppError::config_data("解析订单详情失败: " + order.error())));
  return std::move(*order);
}

TextResult<CheckoutResult> checkout_order(const std::string& trade_no, std::int32_t method) {
  Json body = Json::object();
  body["method"] = method;
  body["trade_no"] = trade_no;
  auto answer = order_request("POST", "/user/order/checkout", body);
  if (!answer) return std::unexpected(answer.error());
  const Json& reply = answer->body;
  log_info(log_target, "[Checkout] Response: " + body_for_log(reply));
  if (!success_status(answer->status)) return std::unexpected(panel_refusal_text(reply, "结算失败"));
  std::optional<std::string> data_text;
  if (reply.is_object()) {
    if (const auto data = reply.find("data"); data != reply.end()) {
      log_info(log_target, "[Checkout] data field: " + json_to_text(*data));
      // Text in "data" decides first, whatever "type" says: even with type -1 the result is a
      // redirect. Other kinds of "data" are only logged, and "type" is looked at next.
      if (data->is_string()) {
        data_text = data->get<std::string>();
        log_info(log_target, "[Checkout] Got direct URL: " + *data_text);
        return CheckoutResult{"redirect", std::move(data_text)};
      }
    }
  }
  // Read with exact_i64, so only the JSON number -1 can mean paid in full; the text "-1" gives
  // none. An empty optional does not equal -1, so a missing type falls through to the refusal.
  std::optional<std::int64_t> type;
  if (reply.is_object()) {
    if (const auto found = reply.find("type"); found != reply.end()) type = exact_i64(*found);
  }
  // A text would have returned above, so data shows as None on this line.
  log_info(log_target, "[Checkout] Top level: type=" + debug_option(type) + ", data=" + debug_option(data_text));
  // Paid in full by balance or coupon: nothing left to pay.
  if (type == -1) return CheckoutResult{};
  // Reached with a 2xx status too, for instance with type 0 and an object in "data".
  return std::unexpected(panel_refusal_text(reply, "结算失败"));
}

TextResult<void> cancel_order(const std::string& trade_no) {
  Json body = Json::object();
  body["trade_no"] = trade_no;
  auto answer = order_request("POST", "/user/order/cancel", body);
  if (!answer) return std::unexpected(answer.error());
  // The body is used only for the refusal text; a 2xx answer counts as cancelled whatever it
  // contains.
  if (!success_status(answer->status)) return std::unexpected(panel_refusal_text(answer->body, "取消订单失败"));
  return {};
}

}  // namespace pelio
