/*
 * Converts the panel's records between JSON and structs, for the panel's answers and for the
 * response cache. Each record type has a read_record overload with a table of fields and a
 * panel_record_json overload that writes the same keys; the templates for single records and lists
 * pick the overload by type. Values already parsed are read with by_key true, and text is parsed
 * first and read with by_key false. What the serialize functions write has to be readable by the
 * text readers, so a field added to a struct belongs in both its reader and its writer, or it is
 * lost on the way through the cache.
 */
#include "api/panel_records.h"

#include <nlohmann/json.hpp>

#include "api/lenient.h"
#include "utils/json_text.h"

namespace pelio {

namespace {

// A generic parsed value holds its members sorted by key; the cache's text is read as written.
JsonRecordForm record_form(bool by_key) { return JsonRecordForm{.members_by_key = by_key}; }

JsonReadResult read_record(const JsonNode& node, bool by_key, Plan& plan) {
  // A plan is refused without id or name; every other key may be missing. Prices go through the
  // optional reader, which keeps "no price for this period" apart from a price of 0: the first is
  // written back as null, the second as 0.
  const JsonField fields[] = {
      {"id", {}, true, lenient_i64_into(plan.id)},
      {"group_id", {}, false, lenient_i64_into(plan.group_id)},
      {"transfer_enable", {}, false, lenient_i64_into(plan.transfer_enable)},
      {"name", {}, true, json_into(plan.name)},
      {"show", {}, false, flexible_bool_into(plan.show)},
      {"sort", {}, false, lenient_i64_opt_into(plan.sort)},
      {"renew", {}, false, flexible_bool_into(plan.renew)},
      {"content", {}, false, json_into(plan.content)},
      {"month_price", {}, false, lenient_i64_opt_into(plan.month_price)},
      {"quarter_price", {}, false, lenient_i64_opt_into(plan.quarter_price)},
      {"half_year_price", {}, false, lenient_i64_opt_into(plan.half_year_price)},
      {"year_price", {}, false, lenient_i64_opt_into(plan.year_price)},
      {"two_year_price", {}, false, lenient_i64_opt_into(plan.two_year_price)},
      {"three_year_price", {}, false, lenient_i64_opt_into(plan.three_year_price)},
      {"onetime_price", {}, false, lenient_i64_opt_into(plan.onetime_price)},
      {"reset_price", {}, false, lenient_i64_opt_into(plan.reset_price)},
      {"reset_traffic_method", {}, false, lenient_i64_opt_into(plan.reset_traffic_method)},
      {"device_limit", {}, false, lenient_i64_opt_into(plan.device_limit)},
      {"speed_limit", {}, false, lenient_i64_opt_into(plan.speed_limit)},
      {"capacity_limit", {}, false, lenient_i64_opt_into(plan.capacity_limit)},
      {"created_at", {}, false, lenient_i64_into(plan.created_at)},
      {"updated_at", {}, false, lenient_i64_into(plan.updated_at)},
  };
  return read_json_record(node, "struct Plan", fields, record_form(by_key));
}

JsonReadResult read_record(const JsonNode& node, bool by_key, OrderDetail& order) {
  // optional_record_into calls its reader with a node and a target only, so the lambda carries
  // by_key along. The nested plan is then read in the same form as the order around it. The Plan
  // overload has to be declared above this function for the call to find it.
  auto read_plan_record = [by_key](const JsonNode& value, Plan& plan) { return read_record(value, by_key, plan); };
  // Five keys must be present: plan_id, type, period, trade_no and total_amount. The order's own
  // id is not among them, so code using an OrderDetail has to cope with an order that has none.
  const JsonField fields[] = {
      {"id", {}, false, lenient_i64_opt_into(order.id)},
      {"invite_user_id", {}, false, lenient_i64_opt_into(order.invite_user_id)},
      {"user_id", {}, false, lenient_i64_opt_into(order.user_id)},
      {"plan_id", {}, true, lenient_i64_into(order.plan_id)},
      {"coupon_id", {}, false, lenient_i64_opt_into(order.coupon_id)},
      {"payment_id", {}, false, lenient_i64_opt_into(order.payment_id)},
      {"type", {}, true, lenient_i64_into(order.type)},
      {"period", {}, true, json_into(order.period)},
      {"trade_no", {}, true, json_into(order.trade_no)},
      {"callback_no", {}, false, json_into(order.callback_no)},
      {"total_amount", {}, true, lenient_i64_into(order.total_amount)},
      {"handling_amount", {}, false, lenient_i64_opt_into(order.handling_amount)},
      {"discount_amount", {}, false, lenient_i64_opt_into(order.discount_amount)},
      {"surplus_amount", {}, false, lenient_i64_opt_into(order.surplus_amount)},
      {"refund_amount", {}, false, lenient_i64_opt_into(order.refund_amount)},
      {"balance_amount", {}, false, lenient_i64_opt_into(order.balance_amount)},
      {"surplus_order_ids", {}, false, lenient_i64_list_opt_into(order.surplus_order_ids)},
      {"status", {}, false, lenient_i64_into(order.status)},
      {"commission_status", {}, false, lenient_i64_into(order.commission_status)},
      {"commission_balance", {}, false, lenient_i64_into(order.commission_balance)},
      {"actual_commission_balance", {}, false, lenient_i64_opt_into(order.actual_commission_balance)},
      {"paid_at", {}, false, lenient_i64_opt_into(order.paid_at)},
      {"created_at", {}, false, lenient_i64_into(order.created_at)},
      {"updated_at", {}, false, lenient_i64_into(order.updated_at)},
      {"plan", {}, false, optional_record_into(order.plan, read_plan_record)},
      {"try_out_plan_id", {}, false, lenient_i64_opt_into(order.try_out_plan_id)},
  };
  return read_json_record(node, "struct OrderDetail", fields, record_form(by_key));
}

JsonReadResult read_record(const JsonNode& node, bool by_key, PaymentMethod& method) {
  // The two fees differ in kind: the percentage is read as a floating-point number and the fixed
  // fee as an integer. Without id, name or payment the record is refused.
  const JsonField fields[] = {
      {"id", {}, true, lenient_i64_into(method.id)},
      {"name", {}, true, json_into(method.name)},
      {"payment", {}, true, json_into(method.payment)},
      {"icon", {}, false, json_into(method.icon)},
      {"handling_fee_percent", {}, false, lenient_f64_opt_into(method.handling_fee_percent)},
      {"handling_fee_fixed", {}, false, lenient_i64_opt_into(method.handling_fee_fixed)},
      {"sort", {}, false, lenient_i64_opt_into(method.sort)},
      {"enable", {}, false, flexible_bool_into(method.enable)},
  };
  return read_json_record(node, "struct PaymentMethod", fields, record_form(by_key));
}

JsonReadResult read_record(const JsonNode& node, bool by_key, TrafficLog& row) {
  // No key is required here, so even an empty object gives a row, with the values the struct
  // starts with. The time may arrive as record_at or log_at; both end up in the same member.
  const JsonField fields[] = {
      {"id", {}, false, lenient_i64_opt_into(row.id)},
      {"user_id", {}, false, lenient_i64_into(row.user_id)},
      {"u", {}, false, lenient_i64_into(row.u)},
      {"d", {}, false, lenient_i64_into(row.d)},
      {"node_id", {}, false, lenient_i64_opt_into(row.node_id)},
      {"rate", {}, false, lenient_f64_opt_into(row.rate)},
      {"server_rate", {}, false, lenient_f64_opt_into(row.server_rate)},
      {"record_at", "log_at", false, lenient_i64_into(row.record_at)},
      {"created_at", {}, false, lenient_i64_into(row.created_at)},
      {"updated_at", {}, false, lenient_i64_into(row.updated_at)},
  };
  return read_json_record(node, "struct TrafficLog", fields, record_form(by_key));
}

// The overload of read_record is chosen by the type of record, so a new record type needs its
// overload above this template. Keys missing from the node leave the members at the values T
// starts with; on an error the partly filled record is dropped.
template <typename T>
TextResult<T> read_one(const JsonNode& node, bool by_key) {
  T record;
  if (auto read = read_record(node, by_key, record); !read) return std::unexpected(read.error());
  return record;
}

template <typename T>
TextResult<std::vector<T>> read_list(const JsonNode& node, bool by_key) {
  // A null or an object is refused here, even an object whose keys are numbers such as {"0":
  // {...}}. An empty array passes and gives an empty list.
  if (!node.is_array()) return std::unexpected(node.invalid_type("a sequence"));
  std::vector<T> list;
  list.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    auto record = read_one<T>(node.element(i), by_key);
    // One bad element fails the whole list: if the third of ten plans has no name, the two already
    // read are discarded and the caller gets that element's error, not a shortened list.
    if (!record) return std::unexpected(record.error());
    list.push_back(std::move(*record));
  }
  return list;
}

}  // namespace

// The readers from here to read_panel_list take a value that is already parsed, so they pass true
// for by_key; the text readers below pass false.
TextResult<Plan> read_plan(const Json& value) { return read_one<Plan>(JsonNode(value), true); }
TextResult<OrderDetail> read_order_detail(const Json& value) { return read_one<OrderDetail>(JsonNode(value), true); }
TextResult<PaymentMethod> read_payment_method(const Json& value) {
  return read_one<PaymentMethod>(JsonNode(value), true);
}
TextResult<TrafficLog> read_traffic_log(const Json& value) { return read_one<TrafficLog>(JsonNode(value), true); }

// The fetchers hand the answer's "data" value to this one.
template <typename T>
TextResult<std::vector<T>> read_panel_list(const Json& value) {
  return read_list<T>(JsonNode(value), true);
}

template <typename T>
TextResult<T> read_panel_record_text(std::string_view text) {
  // The node is a view into the parsed document, so document has to stay alive until read_one has
  // finished; that is why it is kept in a local. The same holds in read_panel_list_text.
  auto document = parse_json_document(text);
  if (!document) return std::unexpected(document.error());
  return read_one<T>(document->node(), false);
}

template <typename T>
TextResult<std::vector<T>> read_panel_list_text(std::string_view text) {
  // Broken JSON and a record that does not fit come back in the same way, as the error text, so a
  // caller cannot tell them apart by type.
  auto document = parse_json_document(text);
  if (!document) return std::unexpected(document.error());
  return read_list<T>(document->node(), false);
}

// Every key is written, with null for an empty optional. The names have to match the first key of
// each entry in the reader's table, because the cached text is read back through that table. A key
// missing here would come back from the cache as a missing field, and for id or name the whole
// list would be refused.
Json panel_record_json(const Plan& plan) {
  Json out = Json::object();
  out["id"] = plan.id;
  out["group_id"] = plan.group_id;
  out["transfer_enable"] = plan.transfer_enable;
  out["name"] = plan.name;
  out["show"] = plan.show;
  out["sort"] = json_or_null(plan.sort);
  out["renew"] = plan.renew;
  out["content"] = json_or_null(plan.content);
  out["month_price"] = json_or_null(plan.month_price);
  out["quarter_price"] = json_or_null(plan.quarter_price);
  out["half_year_price"] = json_or_null(plan.half_year_price);
  out["year_price"] = json_or_null(plan.year_price);
  out["two_year_price"] = json_or_null(plan.two_year_price);
  out["three_year_price"] = json_or_null(plan.three_year_price);
  out["onetime_price"] = json_or_null(plan.onetime_price);
  out["reset_price"] = json_or_null(plan.reset_price);
  out["reset_traffic_method"] = json_or_null(plan.reset_traffic_method);
  out["device_limit"] = json_or_null(plan.device_limit);
  out["speed_limit"] = json_or_null(plan.speed_limit);
  out["capacity_limit"] = json_or_null(plan.capacity_limit);
  out["created_at"] = plan.created_at;
  out["updated_at"] = plan.updated_at;
  return out;
}

Json panel_record_json(const OrderDetail& order) {
  Json out = Json::object();
  out["id"] = json_or_null(order.id);
  out["invite_user_id"] = json_or_null(order.invite_user_id);
  out["user_id"] = json_or_null(order.user_id);
  out["plan_id"] = order.plan_id;
  out["coupon_id"] = json_or_null(order.coupon_id);
  out["payment_id"] = json_or_null(order.payment_id);
  out["type"] = order.type;
  out["period"] = order.period;
  out["trade_no"] = order.trade_no;
  out["callback_no"] = json_or_null(order.callback_no);
  out["total_amount"] = order.total_amount;
  out["handling_amount"] = json_or_null(order.handling_amount);
  out["discount_amount"] = json_or_null(order.discount_amount);
  out["surplus_amount"] = json_or_null(order.surplus_amount);
  out["refund_amount"] = json_or_null(order.refund_amount);
  out["balance_amount"] = json_or_null(order.balance_amount);
  // The list of ids is written out by hand with the same rule: no list gives null, while a list
  // without elements gives [], so the two stay distinct in the text.
  out["surplus_order_ids"] = order.surplus_order_ids ? Json(*order.surplus_order_ids) : Json(nullptr);
  out["status"] = order.status;
  out["commission_status"] = order.commission_status;
  out["commission_balance"] = order.commission_balance;
  out["actual_commission_balance"] = json_or_null(order.actual_commission_balance);
  out["paid_at"] = json_or_null(order.paid_at);
  out["created_at"] = order.created_at;
  out["updated_at"] = order.updated_at;
  // The overload for Plan writes the nested record, so a field added to a plan shows up inside
  // orders too. Both arms need the type Json, hence the explicit null.
  out["plan"] = order.plan ? panel_record_json(*order.plan) : Json(nullptr);
  out["try_out_plan_id"] = json_or_null(order.try_out_plan_id);
  return out;
}

Json panel_record_json(const PaymentMethod& method) {
  Json out = Json::object();
  out["id"] = method.id;
  out["name"] = method.name;
  out["payment"] = method.payment;
  out["icon"] = json_or_null(method.icon);
  out["handling_fee_percent"] = json_or_null(method.handling_fee_percent);
  out["handling_fee_fixed"] = json_or_null(method.handling_fee_fixed);
  out["sort"] = json_or_null(method.sort);
  // A plain flag, not an optional: a method that arrived without the key is written with the value
  // the struct held, so after one pass through the cache the key is there.
  out["enable"] = method.enable;
  return out;
}

Json panel_record_json(const TrafficLog& row) {
  Json out = Json::object();
  out["id"] = json_or_null(row.id);
  out["user_id"] = row.user_id;
  out["u"] = row.u;
  out["d"] = row.d;
  out["node_id"] = json_or_null(row.node_id);
  out["rate"] = json_or_null(row.rate);
  out["server_rate"] = json_or_null(row.server_rate);
  // Only record_at is written, also for a row that came in with log_at, so serialized text uses
  // one name.
  out["record_at"] = row.record_at;
  out["created_at"] = row.created_at;
  out["updated_at"] = row.updated_at;
  return out;
}

template <typename T>
Json panel_list_json(const std::vector<T>& list) {
  // Started as an array so that an empty list is written as []. A default Json value is null, and
  // read_list would refuse that when the text is read back.
  Json out = Json::array();
  for (const auto& record : list) out.push_back(panel_record_json(record));
  return out;
}

// The counterpart for reading is read_panel_record_text with OrderDetail, which expects one object
// and not a list.
std::string serialize_order_detail(const OrderDetail& order) { return json_to_text(panel_record_json(order)); }

template <typename T>
std::string serialize_panel_list(const std::vector<T>& list) {
  // The text has no version or type mark, so the reader has to be asked for the same T that was
  // written here.
  return json_to_text(panel_list_json(list));
}

// The template bodies are only in this source file, so each record type needs five instantiations:
// list from a value, record from text, list from text, list to a value and list to text. Leaving
// one out compiles here and fails at link time in the code that uses it.
template TextResult<std::vector<Plan>> read_panel_list<Plan>(const Json&);
template TextResult<Plan> read_panel_record_text<Plan>(std::string_view);
template TextResult<std::vector<Plan>> read_panel_list_text<Plan>(std::string_view);
template Json panel_list_json<Plan>(const std::vector<Plan>&);
template std::string serialize_panel_list<Plan>(const std::vector<Plan>&);
template TextResult<std::vector<OrderDetail>> read_panel_list<OrderDetail>(const Json&);
template TextResult<OrderDetail> read_panel_record_text<OrderDetail>(std::string_view);
template TextResult<std::vector<OrderDetail>> read_panel_list_text<OrderDetail>(std::string_view);
template Json panel_list_json<OrderDetail>(const std::vector<OrderDetail>&);
template std::string serialize_panel_list<OrderDetail>(const std::vector<OrderDetail>&);
template TextResult<std::vector<PaymentMethod>> read_panel_list<PaymentMethod>(const Json&);
template TextResult<PaymentMethod> read_panel_record_text<PaymentMethod>(std::string_view);
template TextResult<std::vector<PaymentMethod>> read_panel_list_text<PaymentMethod>(std::string_view);
template Json panel_list_json<PaymentMethod>(const std::vector<PaymentMethod>&);
template std::string serialize_panel_list<PaymentMethod>(const std::vector<PaymentMethod>&);
template TextResult<std::vector<TrafficLog>> read_panel_list<TrafficLog>(const Json&);
template TextResult<TrafficLog> read_panel_record_text<TrafficLog>(std::string_view);
template TextResult<std::vector<TrafficLog>> read_panel_list_text<TrafficLog>(std::string_view);
template Json panel_list_json<TrafficLog>(const std::vector<TrafficLog>&);
template std::string serialize_panel_list<TrafficLog>(const std::vector<TrafficLog>&);

}  // namespace pelio
