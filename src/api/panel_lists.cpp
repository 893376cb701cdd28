/*
 * Fetches the signed-in user's lists from the panel and serves them through the response cache.
 * Plans, orders and payment methods share fetch_list, steered by a ListEndpoint constant; the
 * traffic log has its own fetcher because it turns unusable answers into an empty list. A fetch
 * opens the saved session, sends one GET, judges the status and reads "data" into records, and
 * failures after the opening pass through list_failure. cached_panel_list sits on top: it takes
 * any of these fetchers and decides between the stored copy, a background refresh and a direct
 * fetch.
 */
#include "api/panel_lists.h"

#include <nlohmann/json.hpp>

#include "api/panel_session.h"
#include "api/session_generation.h"
#include "api/v2board.h"
#include "utils/json_text.h"
#include "utils/log.h"

namespace pelio {

namespace {

constexpr std::string_view api_log_target = "pelio_lib::api::v2board";
constexpr std::string_view command_log_target = "pelio_lib::commands::auth";

struct ListEndpoint {
  std::string_view path;
  // The order list judges every other status itself; a refused session ends the session there too.
  bool check_status = true;
  // Shown when the answer carries no data and its body has no message of its own.
  std::string_view default_text;
  // Put in front of the reader's error when "data" is there but does not read as the list.
  std::string_view parse_prefix;
  bool wrap = true;
};

// Of the three lists, plans alone hand their error text out unwrapped, and orders alone skip
// check_api_status.
constexpr ListEndpoint plans_endpoint{"/user/plan/fetch", true, "获取套餐列表失败", "解析套餐列表失败: ", false};
constexpr ListEndpoint orders_endpoint{"/user/order/fetch", false, "获取订单列表失败", "解析订单列表失败: ", true};
constexpr ListEndpoint payment_methods_endpoint{"/user/order/getPaymentMethod", true, "获取支付方式失败",
                                                "解析支付方式失败: ", true};

Result<ApiAnswer> get_list(const PanelSession& session, std::string_view path) {
  return send_api_request(session.client, "GET", path, build_request_headers(session.auth_data, {}, {}), std::nullopt);
}

// A failed request after the session ended or the error was logged, wrapped where the list
// wraps its failures.
std::string list_failure(const AppError& error, const PanelSession& session, bool wrap) {
  std::string text = handle_api_failure(error, session.auth_data);
  return wrap ? AppError::message(std::move(text)).into_error_text() : text;
}

template <typename T>
TextResult<std::vector<T>> fetch_list(const ListEndpoint& endpoint) {
  // Failures of opening the session are never wrapped.
  auto session = open_panel_session(panel_timeouts().operation);
  if (!session) return std::unexpected(session.error());
  // The steps run in a lambda so that each early return lands in one AppError result, and
  // list_failure below is applied once, whichever step failed.
  auto list = [&]() -> Result<std::vector<T>> {
    auto answer = get_list(*session, endpoint.path);
    if (!answer) return fail(answer.error());
    if (endpoint.check_status) {
      if (auto checked = check_api_status(answer->status, answer->body); !checked) return fail(checked.error());
    } else if (session_refused(answer->status, answer->body)) {
      return fail(AppError::session_expired());
    }
    const Json& body = answer->body;
    // For orders this is where a status other than a refused session is judged. It also has to
    // come before body.at("data"), which throws when the key is missing.
    if (!panel_answer_has_data(answer->status, body)) {
      return fail(AppError::http_request(panel_message_or(body, endpoint.default_text)));
    }
    auto read = read_panel_list<T>(body.at("data"));
    if (!read) return fail(AppError::config_data(std::string(endpoint.parse_prefix) + read.error()));
    return std::move(*read);
  }();
  if (!list) return std::unexpected(list_failure(list.error(), *session, endpoint.wrap));
  return std::move(*list);
}

}  // namespace

TextResult<std::vector<Plan>> api_fetch_plans() { return fetch_list<Plan>(plans_endpoint); }
TextResult<std::vector<OrderDetail>> api_fetch_orders() { return fetch_list<OrderDetail>(orders_endpoint); }
TextResult<std::vector<PaymentMethod>> api_fetch_payment_methods() {
  return fetch_list<PaymentMethod>(payment_methods_endpoint);
}

TextResult<std::vector<TrafficLog>> api_fetch_traffic_log() {
  // Failures of opening the session are never wrapped.
  auto session = open_panel_session(panel_timeouts().operation);
  if (!session) return std::unexpected(session.error());
  auto answer = get_list(*session, "/user/stat/getTrafficLog");
  if (!answer) return std::unexpected(list_failure(answer.error(), *session, true));
  const Json& body = answer->body;
  log_debug(api_log_target, "[TrafficLog API] Status: " + std::to_string(answer->status) + ", Response: " + body_for_log(body));
  // A status that check_api_status refuses is an error for the caller. Only what it lets through
  // reaches the tests below, which answer with an empty list. That empty list is a success, so
  // cached_panel_list stores it like any other.
  if (auto checked = check_api_status(answer->status, body); !checked) {
    return std::unexpected(list_failure(checked.error(), *session, true));
  }
  // What the panel answered never fails the list: the page shows an empty month instead.
  if (!success_status(answer->status)) {
    log_warn(api_log_target, "[TrafficLog API] Request failed with status: " + std::to_string(answer->status));
    return std::vector<TrafficLog>{};
  }
  // at() throws on a value that is not an object as well as on a missing key, so both are ruled
  // out first.
  if (!body.is_object() || !body.contains("data")) {
    log_warn(api_log_target, "[TrafficLog API] No 'data' field in response");
    return std::vector<TrafficLog>{};
  }
  const Json& data = body.at("data");
  log_debug(api_log_target, "[TrafficLog API] Data field: " + body_for_log(data));
  auto rows = read_panel_list<TrafficLog>(data);
  if (!rows) {
    log_error(api_log_target, "[TrafficLog API] Parse error: " + rows.error() + ". Raw data: " + body_for_log(data));
    return std::vector<TrafficLog>{};
  }
  log_info(api_log_target, "[TrafficLog API] Parsed " + std::to_string(rows->size()) + " logs successfully");
  return std::move(*rows);
}

template <typename T>
TextResult<std::vector<T>> cached_panel_list(const CacheKey& key, PanelListFetcher<T> fetch, std::string_view label) {
  // Taken before anything is read: whatever this call fetches belongs to the session it began in.
  const auto generation = current_session_generation();
  auto& cache = response_cache();
  // The cache holds text: read_panel_list_text decodes here what serialize_panel_list wrote when
  // the list was stored.
  if (auto cached = cache.get_with_status<std::vector<T>>(key, read_panel_list_text<T>)) {
    auto& [list, stale] = *cached;
    if (!stale) {
      if (!label.empty()) log_debug(command_log_target, "[" + std::string(label) + "] Using fresh cached data");
      // list is a binding into cached, which a plain return would copy; the move hands the records
      // over.
      return std::move(list);
    }
    if (!label.empty()) log_debug(command_log_target, "[" + std::string(label) + "] Cache stale, background refresh");
    // The refresh can outlive this call, so the lambda copies fetch, a plain function pointer, and
    // refers to no local. It gets the generation taken at the start, not the one current when it
    // finishes.
    start_cache_refresh(key, generation, [fetch]() -> TextResult<std::string> {
      auto fresh = fetch();
      if (!fresh) return std::unexpected(fresh.error());
      return serialize_panel_list(*fresh);
    });
    return std::move(list);
  }
  auto fetched = fetch();
  // A failed fetch goes to the caller and leaves the cache untouched, so the next miss asks the
  // panel again.
  if (!fetched) return fetched;
  cache.set_text_for_session(key, serialize_panel_list(*fetched), generation);
  return fetched;
}

// The template's body is only in this source file, so a list of another record type needs its own
// instantiation here or it will not link.
template TextResult<std::vector<Plan>> cached_panel_list<Plan>(const CacheKey&, PanelListFetcher<Plan>, std::string_view);
template TextResult<std::vector<OrderDetail>> cached_panel_list<OrderDetail>(const CacheKey&, PanelListFetcher<OrderDetail>,
                                                                             std::string_view);
template TextResult<std::vector<PaymentMethod>> cached_panel_list<PaymentMethod>(const CacheKey&,
                                                                                 PanelListFetcher<PaymentMethod>,
                                                                                 std::string_view);
template TextResult<std::vector<TrafficLog>> cached_panel_list<TrafficLog>(const CacheKey&, PanelListFetcher<TrafficLog>,
                                                                           std::string_view);

}  // namespace pelio
