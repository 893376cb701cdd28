#include "netcheck/readiness.h"

#include <algorithm>
#include <chrono>

#include "api/http_client.h"
#include "core/delay_test_url.h"
#include "core/manager.h"
#include "netcheck/timing.h"
#include "system/adapter_source.h"
#include "system/proxy_control.h"
#include "utils/http_reason.h"
#include "utils/log.h"
#include "utils/time_text.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "pelio_lib::commands::system::ip";
constexpr std::uint64_t kDefaultLimitMs = 15'000;
// Far beyond any real wait, and small enough that the limit never overflows the clock's range.
constexpr std::uint64_t kLongestLimitMs = std::uint64_t{1} << 40;
constexpr auto kRetryPause = 500ms;

std::string attempts_text(std::uint32_t attempt, std::chrono::steady_clock::time_point start) {
  return std::to_string(attempt) + " attempts (" + duration_text(netcheck_now() - start) + ")";
}

// One GET of the connectivity check; true for a 2xx answer.
bool direct_probe_passes(const std::string& probe_url) {
  HttpClientOptions options;
  options.connect_timeout = 3s;
  options.timeout = 5s;
  const auto client = HttpClient::build(std::move(options));
  if (!client) return false;
  const auto answer = client->get(probe_url);
  return answer && answer->success();
}

enum class OwnCore { Running, Starting, None };

// Whether a core of this client's own runs, or a start of one (a restart's included) is under
// way, which the probe waits for. The start is read first: a start that ends between the two
// reads has set the mode by then.
OwnCore own_core() {
  const bool starting = core_manager().starting();
  if (core_manager().mode() != CoreMode::NotRunning) return OwnCore::Running;
  return starting ? OwnCore::Starting : OwnCore::None;
}

// Whatever answers on the mixed port or the controller address while no core of this client runs
// is another program's (another client's core on 7890, say): what the caller sends would not pass
// through this client, so it is not ready, and no probe goes through it.
bool not_ready_without_own_core() {
  log_warn(kTarget, "[verify_proxy_ready] No core of this client is running: not ready");
  return false;
}

}  // namespace

std::optional<TunInterface> find_active_tun_interface() {
  auto adapters = adapter_source()->adapters();
  if (!adapters) return std::nullopt;
  for (const auto& adapter : *adapters) {
    if ((adapter.name.starts_with("utun") || adapter.name.starts_with("tun")) && !adapter.addresses.empty()) {
      return TunInterface{adapter.name, adapter.addresses.size()};
    }
  }
  return std::nullopt;
}

Result<bool> verify_proxy_ready(std::optional<std::uint64_t> timeout_ms) {
  const auto limit = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min(timeout_ms.value_or(kDefaultLimitMs), kLongestLimitMs)));
  const auto start = netcheck_now();
  if (own_core() == OwnCore::None) return not_ready_without_own_core();
  const std::string probe_url = default_delay_test_url();
  // Built once the own core runs: its proxy port is the one its start settled on.
  std::optional<HttpClient> client;
  std::uint16_t proxy_port = 0;

  std::uint32_t attempt = 0;
  while (netcheck_now() - start < limit) {
    // While the client's own core is still starting, its port may be anybody's: no attempt yet.
    if (const OwnCore core = own_core(); core != OwnCore::Running) {
      if (core == OwnCore::None) return not_ready_without_own_core();
      netcheck_sleep(kRetryPause);
      continue;
    }
    if (!client) {
      proxy_port = resolve_proxy_port();
      auto rule = ProxyRule::all("socks5h://127.0.0.1:" + std::to_string(proxy_port));
      if (!rule) return fail(AppError::message(rule.error()));
      HttpClientOptions options;
      options.proxy = std::move(*rule);
      options.connect_timeout = 2s;
      options.timeout = 3s;
      options.pool_idle_connections = false;
      auto built = HttpClient::build(std::move(options));
      if (!built) return fail(AppError::message(built.error()));
      client.emplace(std::move(*built));
    }
    // A port the own core does not hold is another program's (the core ended and something took
    // it): a probe through it says nothing about this client's connection.
    if (!core_manager().own_core_listens_on(proxy_port)) return not_ready_without_own_core();
    ++attempt;
    const auto answer = client->get(probe_url);
    if (answer && answer->success()) {
      log_info(kTarget, "[verify_proxy_ready] Proxy ready after " + attempts_text(attempt, start));
      return true;
    }
    if (answer) {
      log_debug(kTarget, "[verify_proxy_ready] Attempt " + std::to_string(attempt) + " got status " +
                             http_status_text(answer->status) + ", retrying...");
    } else {
      log_debug(kTarget, "[verify_proxy_ready] Attempt " + std::to_string(attempt) + " failed: " + answer.error().text +
                             ", retrying...");
    }
    netcheck_sleep(kRetryPause);
  }
  log_warn(kTarget, "[verify_proxy_ready] SOCKS5 probe failed after " + attempts_text(attempt, start) +
                        ", checking mihomo API as fallback...");

  if (core_manager().is_alive()) {
    if (const auto tun = find_active_tun_interface()) {
      log_debug(kTarget, "[TUN detect] Found active TUN interface: " + tun->name + " (" +
                                                       std::to_string(tun->addresses) + " addrs)");
      log_warn(kTarget,
               "[verify_proxy_ready] Mihomo API alive but SOCKS5 probe failed. Detected external TUN interface — another "
               "TUN proxy is likely intercepting outbound traffic. Returning ready=true to allow fallback IP detection.");
      return true;
    }
    log_info(kTarget, "[verify_proxy_ready] Mihomo API alive, treating as ready (SOCKS5 outbound may be slow)");
    return true;
  }

  // Neither path through the core works. A working direct connection only tells the log that the
  // network is there and the proxy chain is what is broken: it is no reason to call a dead proxy
  // ready, since nothing the caller sends through it would pass.
  log_warn(kTarget, "[verify_proxy_ready] Both SOCKS5 and API failed, trying direct network probe...");
  if (direct_probe_passes(probe_url)) {
    log_warn(kTarget, "[verify_proxy_ready] Direct network works but proxy chain is broken. Returning ready=false.");
    return false;
  }
  log_warn(kTarget, "[verify_proxy_ready] All three probes failed (SOCKS5 / API / direct)");
  return false;
}

}  // namespace pelio
