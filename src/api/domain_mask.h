#pragma once
// Domain masking: one configured host name (the target domain) is reached through the network
// addresses of another name (ip_domain). Only name resolution changes: the request URL, the
// Host header (unless overridden), the TLS server name and the certificate check keep the
// target host. One process-wide setting; every panel client is built through
// build_masked_client, which follows the setting of the moment it is built.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_client.h"
#include "api/oss_config.h"
#include "utils/app_error.h"

namespace pelio {

class Clock;

struct DomainMaskConfig {
  CustDomain cust_domain;                   // status is always true in a stored setting
  std::string target_domain;                // an http(s) URL; its host is the masked host
  std::optional<std::string> host_override;  // trimmed, none when blank
  std::vector<std::string> resolved_addrs;  // addresses of ip_domain (texts), empty when new
  std::optional<std::chrono::steady_clock::time_point> resolved_at;
};

// Validates and installs a setting (replacing any earlier one and its cached addresses), or
// clears it when cust_domain.status is false. E5001 "Invalid cust_domain: empty
// domain/ip_domain", "Invalid target_domain: must be http/https"; the slot is then unchanged.
Result<void> enable_domain_mask(CustDomain cust_domain, std::string target_domain,
                                std::optional<std::string> host_override);
void clear_domain_mask();
// A copy of the setting in force; none when masking is off.
std::optional<DomainMaskConfig> current_domain_mask();

// An HTTP client for the panel: TLS, `timeout` per whole request, `user_agent`. Without a mask
// it takes its proxy from the environment; with one it uses no proxy, pins the target host to
// the addresses of ip_domain (looked up now), resolves other names through DomainMaskResolver
// and, with a Host override, speaks HTTP/1.1 and sends that Host. E4003 when ip_domain does not
// resolve or the client cannot be built. `same_origin_redirects`: every request follows redirects
// only on its own origin (the panel's probes: a redirect elsewhere must not pass for the panel).
Result<HttpClient> build_masked_client(std::chrono::milliseconds timeout, std::string_view user_agent,
                                       bool same_origin_redirects = false);

// The resolver of masked clients: the masked host (compared after normalize_domain) gets the
// addresses of ip_domain, cached for 300 seconds; every other name the system's answer.
class DomainMaskResolver final : public HostResolver {
 public:
  TextResult<std::vector<std::string>> resolve(const std::string& host) const override;
};

// Drops every trailing "." and lower-cases ASCII letters; nothing else.
std::string normalize_domain(std::string_view name);

// The operating system's resolver: every address of `host` (address texts, no port).
TextResult<std::vector<std::string>> system_lookup(const std::string& host);

// Seams for tests: the clock of the resolver cache and the lookup used for every name. Default
// values restore the machine's clock and system_lookup.
struct DomainMaskSeams {
  const Clock* clock = nullptr;
  std::function<TextResult<std::vector<std::string>>(const std::string&)> lookup;
};
void set_domain_mask_seams(DomainMaskSeams seams);

}  // namespace pelio
