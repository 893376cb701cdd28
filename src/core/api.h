#pragma once
// CoreApi: the client of the proxy core's REST controller. A value holds the base URL, the
// optional secret and a shared HTTP client; copies are cheap and share the client (and so its
// connection pool). Every operation sends exactly one request, blocks its calling task until
// the answer (or the time-out) and never retries; only a request that found its kept connection
// closed by the core, before any of the answer came back, goes out again on a new connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/api_types.h"
#include "utils/app_error.h"

namespace pelio {

class CoreHttpClient;
class ControllerGate;

enum class HttpMethod { Get, Put, Patch, Delete };

// A request that got no answer (or could not be built).
struct TransportError {
  std::string text;      // the HTTP client's error text
  bool timeout = false;  // the time-out ran out
  bool connect = false;  // it failed while connecting
};

// An answer. When the status line and headers arrived but the body could not be read,
// `body` is empty and `body_error` holds the reason.
struct ControllerReply {
  int status = 0;
  std::string body;
  std::optional<std::string> body_error;
  bool success() const { return status >= 200 && status <= 299; }
};

// One request to the controller, built by CoreApi::request; add a body or a time-out, then send.
class ControllerRequest {
 public:
  // A JSON body (compact text); also sets "Content-Type: application/json".
  ControllerRequest& json_body(std::string compact_json);
  // Replaces the client's time-out of 10 seconds for this request.
  ControllerRequest& timeout(std::chrono::milliseconds total);

  std::expected<ControllerReply, TransportError> send() const;

  HttpMethod method() const { return method_; }
  const std::string& url() const { return url_; }
  // The Authorization value, when the client has a secret.
  const std::optional<std::string>& authorization() const { return authorization_; }
  const std::optional<std::string>& body() const { return body_; }
  std::chrono::milliseconds timeout_value() const { return timeout_; }

 private:
  friend class CoreApi;
  ControllerRequest(std::shared_ptr<CoreHttpClient> client, HttpMethod method, std::string url,
                    std::optional<std::string> authorization)
      : client_(std::move(client)), method_(method), url_(std::move(url)), authorization_(std::move(authorization)) {}

  std::shared_ptr<CoreHttpClient> client_;
  HttpMethod method_;
  std::string url_;
  std::optional<std::string> authorization_;
  std::optional<std::string> body_;
  std::chrono::milliseconds timeout_{10'000};
};

class CoreApi {
 public:
  // Trailing "/" characters are removed from `base_url`; the secret is kept as given. An
  // empty secret still sends "Bearer " with nothing after it; only an absent one sends none.
  // With a `gate`, no request goes out to a controller the gate refuses (controller_gate.h),
  // nor to one that is not on a numeric loopback address: it fails as a connect failure.
  CoreApi(std::string_view base_url, std::optional<std::string> secret,
          std::shared_ptr<const ControllerGate> gate = nullptr);

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& secret() const { return secret_; }

  // `path` begins with "/" and may carry a query; it is appended to the base URL unchanged.
  ControllerRequest request(HttpMethod method, std::string_view path) const;

  // GET /version
  Result<VersionResponse> health_check() const;
  // GET /version, waiting at most `timeout` for the answer
  Result<VersionResponse> health_check(std::chrono::milliseconds timeout) const;
  // GET /configs
  Result<ConfigResponse> get_configs() const;
  // PATCH /configs with the present fields of `patch`
  Result<void> patch_configs(const ConfigsPatch& patch) const;
  // PATCH /configs with `body` as given
  Result<void> patch_configs_json(const nlohmann::ordered_json& body) const;
  // PUT /configs (or /configs?force=true): load the file at `path`
  Result<void> reload_configs(std::string_view path, bool force) const;

  // GET /proxies
  Result<ProxiesResponse> fetch_proxies() const;
  // GET /proxies without the delay histories (each record's `history` empty)
  Result<ProxiesResponse> fetch_proxy_members() const;
  // GET /proxies/{name}/delay?url=&timeout=; waits up to timeout + 1 s. The time-out sent is at
  // most 32767 ms, the most the core accepts.
  Result<DelayResponse> get_proxy_delay(std::string_view name, std::string_view url, std::uint32_t timeout) const;
  // get_proxy_delay for every name, all requests in flight at the same moment (one per
  // connection, connections reused as their answers come in) and driven by the calling thread;
  // the answers in the order of `names`. `on_answer`, when
  // given, is called on the calling thread with the number of requests ended so far, each time
  // one ends.
  std::vector<Result<DelayResponse>> get_proxy_delays(const std::vector<std::string>& names, std::string_view url,
                                                      std::uint32_t timeout,
                                                      const std::function<void(std::size_t)>& on_answer = {}) const;
  // GET /rules
  Result<RulesResponse> get_rule_list() const;

  // GET /connections
  Result<ConnectionsResponse> fetch_connections() const;
  // (uploadTotal, downloadTotal) of GET /connections
  Result<std::pair<std::uint64_t, std::uint64_t>> get_traffic_totals() const;
  // DELETE /connections
  Result<void> delete_all_connections() const;
  // DELETE /connections/{id}, the id one encoded path segment
  Result<void> delete_connection(std::string_view id) const;

 private:
  std::string base_url_;
  std::optional<std::string> secret_;
  std::shared_ptr<CoreHttpClient> client_;
};

}  // namespace pelio
