/*
 * Picks the API base for panel requests and makes it the active backend. A fresh cached choice is
 * taken without any test; otherwise the remote configuration is fetched, the custom domain is
 * tried behind the domain mask, and select_from_domains tests the listed domains if that is off or
 * fails. The mask is shared state that must match the choice, so it is enabled for the custom
 * domain and cleared before the listed domains are tested. A tested base is stored only after its
 * guest configuration was read.
 */
#include "api/best_api.h"

#include <algorithm>

#include "api/api_state.h"
#include "api/domain_mask.h"
#include "api/hidden_settings.h"
#include "api/oss.h"
#include "api/race_fetch.h"
#include "state/encrypted_app_data.h"
#include "state/file.h"
#include "utils/log.h"
#include "utils/url.h"

namespace pelio {
namespace {

constexpr std::string_view kTarget = "pelio_lib::api::best_api";
constexpr auto kTestTimeout = std::chrono::seconds(5);

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

Result<void> enable_mask_for(const CustDomain& cust) {
  return enable_domain_mask(cust, cust.domain, url_host_port(cust.domain));
}

// A failed write is only logged: the selection still holds for this run through set_api_state, and
// a later run may have to select again.
void store_best_api(const std::string& base) {
  if (auto stored = set_app_data_value("best_api", base); !stored) {
    log_warn(kTarget, "Failed to cache best_api: " + stored.error().message_text());
  }
}

// Whether a configuration still gives `base`: one of its API domains, or its custom domain.
bool lists_base(const OssConfig& config, std::string_view base) {
  // Trailing slashes are dropped on both sides, so the same base written with and without a final
  // "/" counts as one.
  const std::string wanted = without_trailing_slashes(std::string(base));
  if (config.cust_domain && without_trailing_slashes(config.cust_domain->domain) == wanted) return true;
  return std::ranges::any_of(config.domain, [&](const std::string& domain) { return without_trailing_slashes(domain) == wanted; });
}

// The cached choice, while the remote configuration it came with is fresh.
std::optional<BestApiSelection> cached_selection() {
  (void)load_encrypted_app_data();  // a choice cached by an earlier run counts too
  const auto cached = get_app_data_value("best_api");
  if (!cached) return std::nullopt;
  const auto age = oss_cache_age_seconds();
  // An unknown age counts as expired, while an age equal to the lifetime is still fresh. The empty
  // text is what select_best_api stores to drop a choice, so it must not be taken for a base.
  if (!age || *age > oss_cache_lifetime.count() || cached->empty()) return std::nullopt;
  auto config = load_cached_oss_config();
  if (!config) return std::nullopt;
  const auto& cust = config->cust_domain;
  // The mask belongs to the custom domain alone. If the cached base is a listed domain, or the
  // custom domain is switched off, a mask left from before has to go.
  if (cust && cust->status && without_trailing_slashes(cust->domain) == without_trailing_slashes(*cached)) {
    if (auto enabled = enable_mask_for(*cust); !enabled) {
      log_warn(kTarget, "Failed to set domain mask config: " + enabled.error().message_text());
    }
  } else {
    clear_domain_mask();
  }
  set_api_state(*cached, config->api_path);
  log_info(kTarget, "Using cached best_api: " + mask_url_for_log(*cached));
  // The configuration is moved into the selection first, so api_path is copied from its new place
  // on the next line. No test ran here, hence no v2b.
  BestApiSelection selection{std::move(*config), *cached, {}, std::nullopt};
  selection.api_path = selection.config.api_path;
  return selection;
}

Result<BestApiSelection> select_from_domains(OssConfig config) {
  auto test_client = build_masked_client(kTestTimeout, panel_user_agent(), true);
  if (!test_client) return fail(test_client.error());
  const auto& domains = config.domain;
  // A copy, because config is moved into the result at the end while the path is still needed.
  const std::string api_path = config.api_path;
  if (domains.empty()) return fail(AppError::config_data("Empty domain list"));

  std::string base;
  std::optional<V2bConfig> v2b;
  // With one domain there is nothing to race: it is fetched directly and its own error is
  // returned.
  if (domains.size() == 1) {
    auto fetched = fetch_v2b_config_direct(*test_client, domains.front(), api_path);
    if (!fetched) return fail(fetched.error());
    base = domains.front();
    v2b = std::move(*fetched);
  } else {
    std::vector<std::string> probes;
    // Each probe joins base, API path and probe path, with exactly one "/" after the base however
    // the domain was written.
    for (const auto& domain : domains) probes.push_back(without_trailing_slashes(domain) + "/" + api_path + probe_path());
    auto winner = race_fetch<V2bConfig>(
        *test_client, probes, make_parser<V2bConfig>([](const std::string& body) { return parse_v2b_envelope(body); }),
        RaceConfig{kTestTimeout, 3, true});
    if (winner) {
      // The winner's url is the whole probe address, so it is cut back to its origin; the first
      // domain stands in if that gives nothing. The parsed body is kept, which spares the caller
      // another fetch.
      base = url_origin(winner->url).value_or(domains.front());
      v2b = std::move(winner->value);
      log_info(kTarget, "Fastest domain: " + mask_url_for_log(base) + " (" + std::to_string(winner->elapsed_ms) + "ms)");
    } else {
      log_warn(kTarget, "All domain tests failed, using first domain");
      // One more direct try after the lost race. Its own error is replaced by network_plain_b, as
      // it would speak for just one of the domains.
      auto fetched = fetch_v2b_config_direct(*test_client, domains.front(), api_path);
      if (!fetched) return fail(AppError::network_plain_b());
      base = domains.front();
      v2b = std::move(*fetched);
    }
  }
  // Reached only with a guest configuration in hand, so a failed selection leaves the active
  // backend as it was.
  store_best_api(base);
  set_api_state(base, api_path);
  log_info(kTarget, "Selected best_api: " + mask_url_for_log(base));
  return BestApiSelection{std::move(config), base, api_path, std::move(v2b)};
}

}  // namespace

Result<BestApiSelection> select_best_api(const HttpClient& client, bool reread) {
  if (!reread) {
    if (auto cached = cached_selection()) return std::move(*cached);
  }

  // A failed fetch ends the selection here, before the stored choice or the mask has been changed.
  auto config = fetch_oss_config(client, reread);
  if (!config) return fail(config.error());
  // The new configuration is cached now; the old choice goes with it unless it is still listed,
  // so a selection that fails below never leaves a base the links no longer give.
  if (reread) {
    if (const auto cached = get_app_data_value("best_api"); cached && !cached->empty() && !lists_base(*config, *cached)) {
      store_best_api("");
    }
  }

  const auto cust = config->cust_domain;
  if (!cust || !cust->status) {
    clear_domain_mask();
    return select_from_domains(std::move(*config));
  }
  // The mask is enabled before the client that tests the custom domain is built. If it cannot be
  // enabled, the custom domain is given up and the listed ones are tested without it.
  if (auto enabled = enable_mask_for(*cust); !enabled) {
    log_warn(kTarget, "Failed to set domain mask config: " + enabled.error().message_text());
    clear_domain_mask();
    return select_from_domains(std::move(*config));
  }
  auto test_client = build_masked_client(kTestTimeout, panel_user_agent(), true);
  // This returns an error with no fallback: select_from_domains builds its client with the same
  // arguments.
  if (!test_client) {
    clear_domain_mask();
    return fail(test_client.error());
  }
  auto fetched = fetch_v2b_config_direct(*test_client, cust->domain, config->api_path);
  if (!fetched) {
    log_warn(kTarget, "cust_domain failed, fallback to normal domains: " + fetched.error().message_text());
    // Cleared before the fallback, so that the mask of the failed custom domain is not in force
    // while the listed domains are tested.
    clear_domain_mask();
    return select_from_domains(std::move(*config));
  }
  const std::string base = without_trailing_slashes(cust->domain);
  store_best_api(base);
  set_api_state(base, config->api_path);
  log_info(kTarget, "Selected best_api (cust_domain): " + mask_url_for_log(base));
  // Copied before the return, whose initialisers run from left to right: config is already moved
  // from by the time the path is needed.
  const std::string api_path = config->api_path;
  return BestApiSelection{std::move(*config), base, api_path, std::move(*fetched)};
}

}  // namespace pelio
