/*
 * Holds the process-wide masking setting and applies it in two places: when a client is built and
 * when a name is resolved later. build_masked_client copies the setting and pins the target host
 * to addresses looked up at that moment, while DomainMaskResolver reads the shared slot on each
 * call and keeps its addresses there. The slot has a reader-writer lock and the test seams a mutex
 * of their own. The seam mutex may be taken while the slot lock is held, so code holding the seam
 * mutex must not reach for the slot.
 */
#include "api/domain_mask.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <netdb.h>
#include <sys/socket.h>

#include "utils/clock.h"
#include "utils/log.h"
#include "utils/url.h"

namespace pelio {
namespace {

constexpr std::string_view kTarget = "pelio_lib::api::domain_mask";
constexpr auto kResolveLifetime = std::chrono::seconds(300);

// Guards the setting together with its cached addresses: readers share the lock, while installing,
// clearing or filling the cache needs it exclusively.
struct MaskSlot {
  std::shared_mutex lock;
  std::optional<DomainMaskConfig> config;
};

MaskSlot& slot() {
  static MaskSlot instance;
  return instance;
}

struct SeamSlot {
  std::mutex lock;
  DomainMaskSeams seams;
};

SeamSlot& seam_slot() {
  static SeamSlot instance;
  return instance;
}

std::chrono::steady_clock::time_point now() {
  std::lock_guard lock(seam_slot().lock);
  return seam_slot().seams.clock != nullptr ? seam_slot().seams.clock->steady_now() : std::chrono::steady_clock::now();
}

TextResult<std::vector<std::string>> lookup(const std::string& host) {
  std::function<TextResult<std::vector<std::string>>(const std::string&)> fn;
  {
    std::lock_guard lock(seam_slot().lock);
    // The function is copied out so that a slow lookup runs without the seam mutex, which now()
    // needs as well.
    fn = seam_slot().seams.lookup;
  }
  return fn ? fn(host) : system_lookup(host);
}

std::string trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// An entry aged exactly 300 seconds still counts, one of 301 does not. An empty address list is
// never fresh, so a new setting always leads to a lookup.
bool fresh(const DomainMaskConfig& config, std::chrono::steady_clock::time_point at) {
  return !config.resolved_addrs.empty() && config.resolved_at && at - *config.resolved_at <= kResolveLifetime;
}

// Refuses control characters other than tab, and DEL; bytes from 0x80 up pass. The cast matters
// because a signed char would make those bytes negative and so less than 0x20.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// "[127.0.0.1:0, [::1]:0]", as the addresses are listed in log lines.
std::string address_list_text(const std::vector<std::string>& addresses) {
  std::string text = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) text += ", ";
    const auto& a = addresses[i];
    // A colon can only mean IPv6 here, as the texts carry no port: "::1" becomes "[::1]:0".
    text += a.find(':') != std::string::npos ? "[" + a + "]:0" : a + ":0";
  }
  return text + "]";
}

}  // namespace

// "Panel.Test.." becomes "panel.test". Only A to Z are shifted, so the result does not depend on
// the locale.
std::string normalize_domain(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return out;
}

TextResult<std::vector<std::string>> system_lookup(const std::string& host) {
  // Bracketed IPv6 literals come from URL hosts.
  std::string name = host;
  // getaddrinfo wants the bare address, so "[::1]" is looked up as "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(name.c_str(), "0", &hints, &found); rc != 0) {
    return std::unexpected(std::string(gai_strerror(rc)));
  }
  std::vector<std::string> addresses;
  for (auto* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[NI_MAXHOST] = {};
    // An address that cannot be written as text is left out, so a successful lookup can still
    // return an empty list; callers must check for that.
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      addresses.emplace_back(text);
    }
  }
  freeaddrinfo(found);
  return addresses;
}

void set_domain_mask_seams(DomainMaskSeams seams) {
  std::lock_guard lock(seam_slot().lock);
  seam_slot().seams = std::move(seams);
}

Result<void> enable_domain_mask(CustDomain cust_domain, std::string target_domain,
                                std::optional<std::string> host_override) {
  if (!cust_domain.status) {
    log_info(kTarget, "[DomainMask] Disabling domain masking");
    std::unique_lock lock(slot().lock);
    slot().config.reset();
    return {};
  }
  if (trim(cust_domain.domain).empty() || trim(cust_domain.ip_domain).empty()) {
    return fail(AppError::config_data("Invalid cust_domain: empty domain/ip_domain"));
  }
  const auto target = Url::parse(target_domain);
  if (!target || (target->scheme() != "http" && target->scheme() != "https") || target->host_str().empty()) {
    return fail(AppError::config_data("Invalid target_domain: must be http/https"));
  }
  std::optional<std::string> override_value;
  if (host_override) {
    auto trimmed = trim(*host_override);
    // A blank override such as "  " counts as none, so it neither sets a Host header nor forces
    // HTTP/1.1.
    if (!trimmed.empty()) override_value = std::move(trimmed);
  }
  log_info(kTarget, "[DomainMask] Enabling domain masking: target_domain=" + target_domain +
                        ", ip_domain=" + cust_domain.ip_domain +
                        ", not_safe=" + (cust_domain.open_not_safe ? "true" : "false") +
                        ", host_override=" + override_value.value_or("-"));
  // Built before the lock is taken, so readers wait only for the move into the slot.
  DomainMaskConfig config{std::move(cust_domain), std::move(target_domain), std::move(override_value), {}, std::nullopt};
  std::unique_lock lock(slot().lock);
  slot().config = std::move(config);
  return {};
}

void clear_domain_mask() {
  log_info(kTarget, "[DomainMask] Clearing domain masking config");
  std::unique_lock lock(slot().lock);
  slot().config.reset();
}

std::optional<DomainMaskConfig> current_domain_mask() {
  std::shared_lock lock(slot().lock);
  return slot().config;
}

TextResult<std::vector<std::string>> DomainMaskResolver::resolve(const std::string& name) const {
  const auto colon = name.find(':');
  // A bracketed IPv6 literal is never the masked host; the colon rule is for "host:port".
  const std::string requested =
      normalize_domain(name.starts_with("[") || colon == std::string::npos ? std::string_view(name)
                                                                          : std::string_view(name).substr(0, colon));
  {
    // The first pass takes only the shared lock, so cache hits run side by side. The paths that
    // need the system's answer unlock first, so that a slow lookup does not hold up a change of
    // the setting.
    std::shared_lock lock(slot().lock);
    const auto& config = slot().config;
    if (!config || !config->cust_domain.status) {
      lock.unlock();
      return lookup(name);
    }
    if (requested != normalize_domain(url_host(config->target_domain))) {
      lock.unlock();
      return lookup(name);
    }
    if (fresh(*config, now())) {
      log_debug(kTarget, "[DomainMask] Using cached IPs for " + requested + ": " +
                             std::to_string(config->resolved_addrs.size()) + " addrs");
      return config->resolved_addrs;
    }
  }
  // A shared lock cannot be upgraded: the first one ended with its block, and another thread may
  // have cleared the setting or filled the cache in between. Hence the repeated checks below.
  std::unique_lock lock(slot().lock);
  auto& config = slot().config;
  if (!config) {
    lock.unlock();
    return lookup(name);
  }
  if (fresh(*config, now())) return config->resolved_addrs;
  const auto ip_host = url_host(config->cust_domain.ip_domain);
  log_debug(kTarget, "[DomainMask] Resolving ip_domain: " + ip_host);
  // Looked up with the exclusive lock held, so other threads asking for the masked host wait and
  // then find the cache filled instead of each sending a query.
  auto addresses = lookup(ip_host);
  if (!addresses) {
    log_warn(kTarget, "[DomainMask] Failed to resolve ip_domain " + ip_host + ": " + addresses.error() +
                          ", fallback to system DNS");
    // config refers into the slot and must not be touched after this unlock. The cache stays as it
    // was, so the next call tries ip_domain again.
    lock.unlock();
    return lookup(name);
  }
  if (addresses->empty()) {
    log_warn(kTarget, "[DomainMask] ip_domain resolved to 0 addrs, fallback to system DNS");
    lock.unlock();
    return lookup(name);
  }
  log_info(kTarget, "[DomainMask] Resolved ip_domain " + ip_host + " to " + std::to_string(addresses->size()) + " addrs");
  config->resolved_addrs = *addresses;
  // Read again after the lookup, so the 300 seconds count from the answer and not from the start
  // of a slow query.
  config->resolved_at = now();
  return *addresses;
}

Result<HttpClient> build_masked_client(std::chrono::milliseconds timeout, std::string_view user_agent,
                                       bool same_origin_redirects) {
  HttpClientOptions options;
  options.same_origin_redirects = same_origin_redirects;
  options.timeout = timeout;
  options.user_agent = std::string(user_agent);
  options.ca_file = test_ca_file();
  // Works on a copy, so no slot lock is held during the lookup, and a later change of the setting
  // leaves this client's pinned addresses alone.
  const auto config = current_domain_mask();
  if (!config || !config->cust_domain.status) {
    options.proxy_from_environment = true;
  } else {
    const auto target_host = url_host(config->target_domain);
    const auto ip_host = url_host(config->cust_domain.ip_domain);
    auto addresses = lookup(ip_host);
    // A failed lookup ends the build here, whereas the resolver falls back to the system's answer
    // for the name.
    if (!addresses) return fail(AppError::http_request(addresses.error()));
    if (addresses->empty()) return fail(AppError::http_request("ip_domain resolved to empty addrs"));
    log_info(kTarget, "[DomainMask] resolve_to_addrs: target_host=" + target_host + ", ip_domain=" +
                          config->cust_domain.ip_domain + ", addrs=" + address_list_text(*addresses));
    // HttpClient compares pinned names exactly. A host that differs, say by a trailing dot or
    // after a redirect, goes to the resolver below, which normalises the name before comparing.
    options.pinned_hosts.emplace_back(target_host, std::move(*addresses));
    options.resolver = std::make_shared<DomainMaskResolver>();
    if (config->host_override) {
      log_debug(kTarget, "[DomainMask] Host override enabled, force http1_only");
      options.http1_only = true;
      // HttpClient checks the values of request headers but not of default ones, so a line break
      // in the override has to be caught here.
      if (valid_header_value(*config->host_override)) options.default_headers.emplace_back("Host", *config->host_override);
    }
  }
  auto client = HttpClient::build(std::move(options));
  if (!client) return fail(AppError::http_request(client.error()));
  return std::move(*client);
}

}  // namespace pelio
