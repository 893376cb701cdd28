#pragma once
// The signed-in user's panel lists: the shop's plans, the user's orders, the payment methods and
// the traffic log. Each has a fetcher (one GET with the saved session, the answer's "data" read
// into records) and is served through the response cache: a cached copy of any age is answered
// at once, a stale one is renewed behind it by one background refresh per key, which tells the
// pages through `cache_updated`; only a miss waits for the panel.
//
// Failures are in text form, as the pages receive them. The plans list passes its error on as
// it is; orders, payment methods and the traffic log wrap a failed request once more in an
// E3003 carrying the first error's text. The order list treats every answer outside 2xx (401
// included) as a refusal with the panel's message and never ends the session; the others end it
// on a refused session. The traffic log never fails on what the panel answered: an unusable
// answer or an unreadable list is an empty list.

#include <string_view>
#include <vector>

#include "api/panel_records.h"
#include "api/response_cache.h"
#include "utils/app_error.h"

namespace pelio {

TextResult<std::vector<Plan>> api_fetch_plans();
TextResult<std::vector<OrderDetail>> api_fetch_orders();
TextResult<std::vector<PaymentMethod>> api_fetch_payment_methods();
TextResult<std::vector<TrafficLog>> api_fetch_traffic_log();

template <typename T>
using PanelListFetcher = TextResult<std::vector<T>> (*)();

// What a cached list command answers: the cached list (fresh, or stale with a refresh started),
// else the fetched list, stored while the session it was fetched for is still the current one.
// `label`, when not empty, names the DEBUG lines "[label] Using fresh cached data" and
// "[label] Cache stale, background refresh".
template <typename T>
TextResult<std::vector<T>> cached_panel_list(const CacheKey& key, PanelListFetcher<T> fetch, std::string_view label);

}  // namespace pelio
