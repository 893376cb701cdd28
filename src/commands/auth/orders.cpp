// The shop's order actions: create, show, pay, cancel.

#include "api/orders.h"
#include "commands/command_support.h"
#include "lib/command.h"

namespace pelio {
namespace {

// Answers the new order's trade number, the value the other three commands expect back as tradeNo.
CommandResult save_order_command(const CommandCall& call) {
  auto trade_no = save_order(call.args.at("planId").get<std::int32_t>(), text_arg(call, "period"),
                             optional_arg<std::string>(call, "couponCode"));
  if (!trade_no) return reject_text(trade_no.error());
  return Json(*trade_no);
}

CommandResult get_order_detail_command(const CommandCall& call) {
  auto order = get_order_detail(text_arg(call, "tradeNo"));
  if (!order) return reject_text(order.error());
  return panel_record_json(*order);
}

CommandResult checkout_order_command(const CommandCall& call) {
  // Both arguments are required by checkout_args; method is read as a 32-bit integer, so a value
  // that is not a number throws here rather than reaching checkout_order.
  auto result = checkout_order(text_arg(call, "tradeNo"), call.args.at("method").get<std::int32_t>());
  if (!result) return reject_text(result.error());
  return checkout_result_json(*result);
}

CommandResult cancel_order_command(const CommandCall& call) {
  // Cancelling yields no data, so success is null and a failure carries the error's text; a page
  // that wants the order's new state has to ask for it separately.
  if (auto done = cancel_order(text_arg(call, "tradeNo")); !done) return reject_text(done.error());
  return Json(nullptr);
}

// The third member, true, marks an argument as optional; planId and period leave it out and are
// required.
constexpr ArgSpec save_args[] = {
    {"planId", ArgType::I32}, {"period", ArgType::String}, {"couponCode", ArgType::String, true}};
// Shared by get_order_detail and cancel_order, so an argument added for one is declared for the
// other too.
constexpr ArgSpec trade_args[] = {{"tradeNo", ArgType::String}};
constexpr ArgSpec checkout_args[] = {{"tradeNo", ArgType::String}, {"method", ArgType::I32}};

constexpr CommandEntry entries[] = {
    {"save_order", save_order_command, save_args},
    {"get_order_detail", get_order_detail_command, trade_args},
    {"checkout_order", checkout_order_command, checkout_args},
    {"cancel_order", cancel_order_command, trade_args},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(auth_orders){pelio::entries};
