#pragma once
// HttpClient: the client's general HTTP client for outside services (public-address lookups,
// connectivity probes, and the racing of equivalent addresses). A value is a cheap handle;
// copies share the settings and, when pooling is on, the pool of idle connections. Every
// request runs on the calling thread and can be bounded by a deadline and abandoned through a
// CancelToken, which stops the transfer at once.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/cancel_token.h"
#include "utils/app_error.h"

namespace pelio {

// The proxy that every request of a client goes through, whatever its scheme: plain and
// encrypted requests alike, and no host is exempt (NO_PROXY is not consulted).
class ProxyRule {
 public:
  // `url`: scheme http, https, socks4, socks4a, socks5 or socks5h (socks5h: the proxy resolves
  // host names), a host and a port. The error says what is wrong with it.
  static TextResult<ProxyRule> all(std::string_view url);
  const std::string& url() const { return url_; }

 private:
  explicit ProxyRule(std::string url) : url_(std::move(url)) {}
  std::string url_;
};

struct HttpClientOptions {
  // None: no proxy of any kind; the system's setting and the proxy environment variables
  // (http_proxy, https_proxy, all_proxy, no_proxy) are ignored.
  std::optional<ProxyRule> proxy;
  // None: the requests carry no User-Agent header.
  std::optional<std::string> user_agent;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The whole request: connecting, sending, the answer and its body.
  std::optional<std::chrono::milliseconds> timeout;
  // false: every request opens a new connection and closes it after the answer.
  bool pool_idle_connections = true;
};

struct HttpResponse {
  int status = 0;
  std::string body;  // the bytes as received
  bool success() const { return status >= 200 && status <= 299; }
};

enum class HttpFailureKind {
  Transport,  // no complete answer: connect, proxy, TLS, protocol, the client's own time-outs
  Timeout,    // the caller's deadline passed first
  Cancelled,  // the caller's token was cancelled first
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Transport;
  std::string text;  // the client's description
};

// What one request may take: a deadline and a token that abandons it; both optional.
struct RequestLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const CancelToken* cancel = nullptr;
};

class HttpClient {
 public:
  // The error text says why the client cannot be built (a User-Agent that is no valid header
  // value, the HTTP library failing to set up).
  static TextResult<HttpClient> build(HttpClientOptions options);

  // GET `url` exactly as given (http and https only; redirects followed, at most 10). Any
  // status is an answer; the body is read in full.
  std::expected<HttpResponse, HttpFailure> get(std::string_view url, const RequestLimits& limits = {}) const;

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The client's description of an answer whose status is outside 200-299:
// "HTTP status client error (404 Not Found) for url (http://...)".
std::string http_status_error_text(std::string_view url, int status);

}  // namespace pelio
