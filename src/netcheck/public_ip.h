#pragma once
// The public address and its country, seen without the proxy (the real address) and through the
// core's local SOCKS5 port (the proxied address). Each lookup races its list of IP-lookup
// services, repeats the race until an answer comes or its budget is spent, and takes the country
// from the local GeoIP database rather than from the service. The real address is kept for 300
// seconds in one process-wide slot; the proxied one is never kept.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/http_client.h"
#include "netcheck/ip_answer.h"
#include "utils/app_error.h"

namespace pelio {

// The services of each lookup: the variable PELIO_IP_DIRECT_SERVICES or PELIO_IP_PROXY_SERVICES
// when set and not empty, else the build's list; comma-separated URLs, blanks around them dropped.
std::vector<std::string> real_ip_services();
std::vector<std::string> proxy_ip_services();

// One race over `services` with `parse_ip_response` as the parser; none when no service gave a
// record.
std::optional<PublicAddressInfo> fetch_ip_info(std::chrono::milliseconds request_timeout, const HttpClient& client,
                                               const std::vector<std::string>& services);

// Errors: E3003 with "创建 HTTP 客户端失败: ..." or "获取真实 IP 超时" (15-second budget).
Result<PublicAddressInfo> get_real_ip();
// Errors: E3003 with "创建代理失败: ...", "创建 HTTP 客户端失败: ..." or "获取代理 IP 超时"
// (20-second budget).
Result<PublicAddressInfo> get_proxy_ip();
// Empties the real address's slot.
void clear_ip_cache();

}  // namespace pelio
