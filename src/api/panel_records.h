#pragma once
// The panel's shop and statistics records: a plan for sale, an order (with the plan it buys), a
// payment method and one row of the traffic log. Each comes in two forms: from the panel (its
// "data" member, already parsed) and from the text the client itself wrote (the response cache).
// Both accept the same keys with the same lenient field readers, so what the writers produce
// reads back as the same record. A real panel sends flags as 0/1, rates as decimal strings and
// prices as numbers or digit strings; none of that fails a read. A read fails only on a text
// field holding something else, a required key missing, a key given twice, or something that is
// no object where a record (or an order's plan) belongs.
//
// Writers emit every key in declaration order (none left out: a missing value is null), floats
// with ".0" on whole values; the texts are what the pages receive and what the cache keeps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/app_error.h"
#include "utils/json_strict.h"

namespace pelio {

struct Plan {
  std::int64_t id = 0;
  std::int64_t group_id = 0;
  std::int64_t transfer_enable = 0;
  std::string name;
  bool show = false;
  std::optional<std::int64_t> sort;
  bool renew = false;
  std::optional<std::string> content;
  std::optional<std::int64_t> month_price;
  std::optional<std::int64_t> quarter_price;
  std::optional<std::int64_t> half_year_price;
  std::optional<std::int64_t> year_price;
  std::optional<std::int64_t> two_year_price;
  std::optional<std::int64_t> three_year_price;
  std::optional<std::int64_t> onetime_price;
  std::optional<std::int64_t> reset_price;
  std::optional<std::int64_t> reset_traffic_method;
  std::optional<std::int64_t> device_limit;
  std::optional<std::int64_t> speed_limit;
  std::optional<std::int64_t> capacity_limit;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const Plan&) const = default;
};

// One order; the same record serves the order list and the detail of one order.
struct OrderDetail {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> invite_user_id;
  std::optional<std::int64_t> user_id;
  std::int64_t plan_id = 0;
  std::optional<std::int64_t> coupon_id;
  std::optional<std::int64_t> payment_id;
  std::int64_t type = 0;
  std::string period;    // as the order was saved ("month_price", ...)
  std::string trade_no;  // what the detail, checkout and cancel requests take
  std::optional<std::string> callback_no;
  std::int64_t total_amount = 0;
  std::optional<std::int64_t> handling_amount;
  std::optional<std::int64_t> discount_amount;
  std::optional<std::int64_t> surplus_amount;
  std::optional<std::int64_t> refund_amount;
  std::optional<std::int64_t> balance_amount;
  std::optional<std::vector<std::int64_t>> surplus_order_ids;
  std::int64_t status = 0;
  std::int64_t commission_status = 0;
  std::int64_t commission_balance = 0;
  std::optional<std::int64_t> actual_commission_balance;
  std::optional<std::int64_t> paid_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<Plan> plan;
  std::optional<std::int64_t> try_out_plan_id;
  bool operator==(const OrderDetail&) const = default;
};

struct PaymentMethod {
  std::int64_t id = 0;
  std::string name;
  std::string payment;
  std::optional<std::string> icon;
  std::optional<double> handling_fee_percent;
  std::optional<std::int64_t> handling_fee_fixed;
  std::optional<std::int64_t> sort;
  bool enable = false;
  bool operator==(const PaymentMethod&) const = default;
};

// One row of the traffic log; "log_at" is taken as a second name of record_at.
struct TrafficLog {
  std::optional<std::int64_t> id;
  std::int64_t user_id = 0;
  std::int64_t u = 0;
  std::int64_t d = 0;
  std::optional<std::int64_t> node_id;
  std::optional<double> rate;
  std::optional<double> server_rate;
  std::int64_t record_at = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const TrafficLog&) const = default;
};

// From the panel's parsed answer. Members are examined in key-name order, so the fault reported
// is that of the alphabetically first key, whatever order the panel wrote them in.
TextResult<Plan> read_plan(const Json& value);
TextResult<OrderDetail> read_order_detail(const Json& value);
TextResult<PaymentMethod> read_payment_method(const Json& value);
TextResult<TrafficLog> read_traffic_log(const Json& value);

// A list from the panel: a JSON array, read element by element; the first element that fails
// fails the whole list. Anything but an array fails ("expected a sequence").
template <typename T>
TextResult<std::vector<T>> read_panel_list(const Json& value);

// From text the client wrote: one record, or a list. Members in the order written; a fault
// names its line and column.
template <typename T>
TextResult<T> read_panel_record_text(std::string_view text);
template <typename T>
TextResult<std::vector<T>> read_panel_list_text(std::string_view text);

// The record as a JSON value with the keys in declaration order.
Json panel_record_json(const Plan& plan);
Json panel_record_json(const OrderDetail& order);
Json panel_record_json(const PaymentMethod& method);
Json panel_record_json(const TrafficLog& row);
template <typename T>
Json panel_list_json(const std::vector<T>& list);

// Compact JSON text, as the pages receive it and the cache keeps it.
std::string serialize_order_detail(const OrderDetail& order);
template <typename T>
std::string serialize_panel_list(const std::vector<T>& list);

}  // namespace pelio
