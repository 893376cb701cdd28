/*
 * Finds the machine's public address in two ways: directly, and through the core's local SOCKS5
 * port. Both getters build one HTTP client, then repeat fetch_ip_info with a pause between rounds
 * until a service answers or the time budget is gone, and pass the result through apply_country.
 * Of the two, only get_real_ip uses the shared slot, which it reads under a shared lock and writes
 * under an exclusive one; clear_ip_cache empties it. Time and pauses come from netcheck_now and
 * netcheck_sleep, so budgets and cache age follow an installed clock.
 */
#include "netcheck/public_ip.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "api/race_fetch.h"
#include "geoip/geoip.h"
#include "netcheck/timing.h"
#include "pelio/build_settings.h"
#include "system/proxy_control.h"
#include "utils/debug_text.h"
#include "utils/log.h"
#include "utils/time_text.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "pelio_lib::commands::system::ip";

constexpr auto kCacheLifetime = 300s;
constexpr auto kRealBudget = 15s;
constexpr auto kRealRequestTimeout = 5s;
constexpr auto kProxyBudget = 20s;
constexpr auto kProxyRequestTimeout = 6s;
constexpr auto kPause = 1500ms;
constexpr std::string_view kProxyUserAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36";
constexpr auto kProxyConnectTimeout = 5s;
constexpr auto kProxyTotalTimeout = 8s;
// An address service answers a short JSON record; anything longer is not one.
constexpr std::size_t kIpAnswerMaxBytes = 64 * 1024;

// Splits at commas and copies each trimmed entry, so " a, ,b" gives "a" and "b"; order and
// duplicates are kept. The environment is read on every call, so a changed variable counts from
// the next lookup.
std::vector<std::string> service_list(const char* variable, std::string_view built_in) {
  std::string_view text = built_in;
  if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') text = value;
  std::vector<std::string> urls;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    // Without a further comma this was the last entry, and the empty view ends the loop.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (!entry.empty()) urls.emplace_back(entry);
  }
  return urls;
}

// The one slot of the last real address, with the instant it was stored.
struct RealIpCache {
  std::shared_mutex mutex;
  // Steady time, so setting the wall clock neither expires the entry nor keeps it longer.
  std::optional<std::pair<PublicAddressInfo, std::chrono::steady_clock::time_point>> entry;
};

RealIpCache& real_ip_cache() {
  static RealIpCache cache;
  return cache;
}

std::string code_debug_text(const std::optional<std::string>& code) {
  return code ? "Some(" + debug_quoted(*code) + ")" : std::string("None");
}

// The service's own country is dropped; the database decides.
void apply_country(PublicAddressInfo& info, std::string_view prefix) {
  info.country.reset();
  info.country_code.reset();
  auto code = lookup_country(info.ip);
  // An address the database does not know keeps both fields empty and is still returned as a
  // success by the getters.
  if (!code) return;
  log_debug(kTarget, std::string(prefix) + " GeoIP lookup: " + info.ip + " -> " + *code);
  // The name has to be looked up before the code is moved away on the next line.
  info.country = country_name_zh(*code);
  info.country_code = std::move(code);
}

}  // namespace

std::vector<std::string> real_ip_services() {
  return service_list("PELIO_IP_DIRECT_SERVICES", build_settings::ip_direct_services);
}

std::vector<std::string> proxy_ip_services() {
  return service_list("PELIO_IP_PROXY_SERVICES", build_settings::ip_proxy_services);
}

std::optional<PublicAddressInfo> fetch_ip_info(milliseconds request_timeout, const HttpClient& client,
                                               const std::vector<std::string>& services) {
  // Built on the first call and reused afterwards; it captures nothing, so it carries no state
  // from one caller to another.
  static const auto parser = make_parser<PublicAddressInfo>([](const std::string& body) { return parse_ip_response(body); });
  auto winner = race_fetch(client, services, parser, RaceConfig{request_timeout, 0, false});
  if (!winner) return std::nullopt;
  return std::move(winner->value);
}

Result<PublicAddressInfo> get_real_ip() {
  auto& cache = real_ip_cache();
  {
    std::shared_lock lock(cache.mutex);
    // The age is cut to whole seconds: 299.9 s counts as 299 and is served, 300.0 s is not.
    if (cache.entry && std::chrono::floor<std::chrono::seconds>(netcheck_now() - cache.entry->second) < kCacheLifetime) {
      log_debug(kTarget, "[get_real_ip] Returning cached IP: " + cache.entry->first.ip);
      return cache.entry->first;
    }
  }
  // No proxy at all: the answer must be the address the machine itself is seen with, even while
  // the system proxy points at the core.
  auto client = HttpClient::build(HttpClientOptions{.max_body_bytes = kIpAnswerMaxBytes});
  if (!client) return fail(AppError::message("创建 HTTP 客户端失败: " + client.error()));
  const auto services = real_ip_services();
  const auto start = netcheck_now();
  std::optional<PublicAddressInfo> info;
  // If every race takes its full 5 s, rounds start at 0, 6.5 and 13 s, and the check at 19.5 s
  // gives up. The budget is looked at only between rounds, so a call may last longer than 15 s.
  for (;;) {
    if (netcheck_now() - start >= kRealBudget) return fail(AppError::message("获取真实 IP 超时"));
    info = fetch_ip_info(kRealRequestTimeout, *client, services);
    if (info) break;
    netcheck_sleep(kPause);
  }
  apply_country(*info, "[get_real_ip]");
  {
    // The lock is held for the store alone, not during the network rounds, so readers do not wait
    // for a lookup. Callers that miss at the same time each run their own, and the last store
    // stays.
    std::unique_lock lock(cache.mutex);
    // Stores a copy, since `info` is still logged and then moved out below.
    cache.entry.emplace(*info, netcheck_now());
  }
  log_info(kTarget, "[get_real_ip] Got real IP: " + info->ip + ", country: " + code_debug_text(info->country_code));
  return std::move(*info);
}

Result<PublicAddressInfo> get_proxy_ip() {
  // The h in socks5h leaves name resolution to the proxy, so the services' host names are not
  // resolved locally.
  const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(resolve_proxy_port());
  log_info(kTarget, "[get_proxy_ip] Using SOCKS5h proxy: " + proxy);
  auto rule = ProxyRule::all(proxy);
  if (!rule) return fail(AppError::message("创建代理失败: " + rule.error()));
  HttpClientOptions options;
  options.proxy = std::move(*rule);
  options.user_agent = std::string(kProxyUserAgent);
  options.connect_timeout = kProxyConnectTimeout;
  options.timeout = kProxyTotalTimeout;
  // Every attempt opens new connections through the proxy, so a node switched in between counts.
  options.pool_idle_connections = false;
  options.max_body_bytes = kIpAnswerMaxBytes;
  auto client = HttpClient::build(std::move(options));
  if (!client) return fail(AppError::message("创建 HTTP 客户端失败: " + client.error()));
  const auto services = proxy_ip_services();
  const auto start = netcheck_now();
  std::uint32_t attempt = 0;
  std::optional<PublicAddressInfo> info;
  for (;;) {
    // Read once, so the value tested against the budget is also the one logged.
    const auto elapsed = netcheck_now() - start;
    if (elapsed >= kProxyBudget) {
      log_warn(kTarget, "[get_proxy_ip] SOCKS5h proxy failed after " + std::to_string(attempt) + " attempts (" +
                            duration_text(elapsed) + ")");
      return fail(AppError::message("获取代理 IP 超时"));
    }
    // Counted before the race, so a first-round success logs attempt 1. With full 6 s races and
    // the 1.5 s pause, attempts start at 0, 7.5 and 15 s, and the check at 22.5 s reports 3
    // attempts.
    ++attempt;
    info = fetch_ip_info(kProxyRequestTimeout, *client, services);
    if (info) break;
    log_debug(kTarget, "[get_proxy_ip] Attempt " + std::to_string(attempt) + " race_fetch failed, retrying...");
    netcheck_sleep(kPause);
  }
  apply_country(*info, "[get_proxy_ip]");
  log_info(kTarget, "[get_proxy_ip] Got IP via proxy: " + info->ip + ", country: " + code_debug_text(info->country_code) +
                        " (attempt " + std::to_string(attempt) + ")");
  return std::move(*info);
}

void clear_ip_cache() {
  auto& cache = real_ip_cache();
  std::unique_lock lock(cache.mutex);
  cache.entry.reset();
  log_debug(kTarget, "[clear_ip_cache] Cache cleared");
}

}  // namespace pelio
