// The panel lists the account pages show: plans, orders, payment methods and the traffic log,
// answered from the response cache and renewed behind it.

#include <nlohmann/json.hpp>

#include "api/panel_lists.h"
#include "lib/command.h"

namespace pelio {
namespace {

template <typename T>
CommandResult answer_list(const CacheKey& key, PanelListFetcher<T> fetch, std::string_view label = {}) {
  auto list = cached_panel_list<T>(key, fetch, label);
  if (!list) return reject_text(list.error());
  return panel_list_json(*list);
}

CommandResult fetch_plans_command(const CommandCall&) { return answer_list<Plan>(CacheKey::plans(), api_fetch_plans); }

CommandResult fetch_orders_command(const CommandCall&) {
  return answer_list<OrderDetail>(CacheKey::orders(), api_fetch_orders);
}

CommandResult get_payment_methods_command(const CommandCall&) {
  return answer_list<PaymentMethod>(CacheKey::payment_methods(), api_fetch_payment_methods, "PaymentMethods");
}

CommandResult get_traffic_log_command(const CommandCall&) {
  return answer_list<TrafficLog>(CacheKey::traffic_log(), api_fetch_traffic_log, "TrafficLog");
}

constexpr CommandEntry entries[] = {
    {"fetch_plans", fetch_plans_command},
    {"fetch_orders", fetch_orders_command},
    {"get_payment_methods", get_payment_methods_command},
    {"get_traffic_log", get_traffic_log_command},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(auth_panel_lists){pelio::entries};
