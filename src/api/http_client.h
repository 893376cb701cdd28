#pragma once
// HttpClient: the client's general HTTP client for outside services (public-address lookups,
// connectivity probes, and the racing of equivalent addresses). A value is a cheap handle;
// copies share the settings and, when pooling is on, the pool of idle connections. Every
// request runs on the calling thread and can be bounded by a deadline and abandoned through a
// CancelToken, which stops the transfer at once.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Answers host names for a client in place of the system's resolver: the addresses as texts
// (IPv4 or IPv6), or the reason there are none. Called from request threads.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual TextResult<std::vector<std::string>> resolve(const std::string& host) const = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  // None: no proxy of any kind; the system's setting and the proxy environment variables
  // (http_proxy, https_proxy, all_proxy, no_proxy) are ignored, unless proxy_from_environment.
  std::optional<ProxyRule> proxy;
  // Without a rule: take the proxy from the process environment as libcurl reads it
  // (http_proxy, HTTPS_PROXY/https_proxy, ALL_PROXY/all_proxy, NO_PROXY/no_proxy).
  bool proxy_from_environment = false;
  // None: the requests carry no User-Agent header.
  std::optional<std::string> user_agent;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The whole request: connecting, sending, the answer and its body.
  std::optional<std::chrono::milliseconds> timeout;
  // false: every request opens a new connection and closes it after the answer.
  bool pool_idle_connections = true;
  // Every request of this client follows redirects only on the origin it asked for (as
  // HttpRequest::same_origin_redirects does for one request).
  bool same_origin_redirects = false;
  // Host names whose connections go to these addresses, whatever the port of the request; this
  // table is consulted before any resolver. TLS still checks the certificate against the name.
  std::vector<std::pair<std::string, std::vector<std::string>>> pinned_hosts;
  // The resolver of every other host name (not consulted for address literals); none: the system's.
  std::shared_ptr<const HostResolver> resolver;
  bool http1_only = false;
  // Sent with every request unless the request names the same header; a "Host" entry replaces
  // the Host header (the TLS name stays the URL's host).
  HeaderList default_headers;
  // Trust the certificate authorities of this PEM file instead of the system's; never less
  // checking, only another anchor (tests with their own CA).
  std::optional<std::string> ca_file;
  // The largest answer body a request takes (RequestLimits can name another for one request). A
  // server decides what it sends, so without a bound one answer could take all the memory.
  std::size_t max_body_bytes = default_max_body_bytes;
  static constexpr std::size_t default_max_body_bytes = std::size_t{4} << 20;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;               // each replaces a same-named default header
  std::optional<std::string> body;  // sent as it is; none: no body
  // Follow a redirect only to the same scheme, host and port; one elsewhere fails the request
  // (a panel's redirect must not make another local service's answer look like the panel's).
  bool same_origin_redirects = false;
};

struct HttpResponse {
  int status = 0;
  std::string body;  // the bytes as received
  std::optional<std::string> content_type;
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
  // A Transport failure that happened before any answer could be asked for: the name did not
  // resolve, the connection was refused or unreachable, or the TLS handshake failed.
  bool connect = false;
  // A Transport failure because the client's own time-out (HttpClientOptions) passed.
  bool timed_out = false;
  // A Transport failure because the answer's body was larger than the request's cap (announced
  // or as it arrived); nothing beyond the cap was kept.
  bool too_large = false;
  // The failure came while the body was read: the answer's status line and headers had arrived,
  // with this status (the body cut short, the deadline passing during it).
  std::optional<int> body_of_status;
};

// What one request may take: a deadline and a token that abandons it; both optional.
struct RequestLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const CancelToken* cancel = nullptr;
  // In place of the client's max_body_bytes.
  std::optional<std::size_t> max_body_bytes;
};

class HttpClient {
 public:
  // The error text says why the client cannot be built (a User-Agent that is no valid header
  // value, the HTTP library failing to set up).
  static TextResult<HttpClient> build(HttpClientOptions options);

  // GET `url` exactly as given (http and https only; redirects followed, at most 10, each hop
  // checked before it is asked for: http or https only, the request's own origin where asked, and
  // resolved through the pinned hosts and the resolver like the first; a hop to another origin
  // goes without the caller's Authorization and Cookie headers, to another host without its
  // Host header). Any
  // status is an answer; the body is read in full up to the cap: a Content-Length above it is
  // refused before any of the body is read, and a body that grows past it stops the transfer.
  std::expected<HttpResponse, HttpFailure> get(std::string_view url, const RequestLimits& limits = {}) const;
  // Any method, with headers and a body; the same rules as get().
  std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request, const RequestLimits& limits = {}) const;

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The client's description of an answer whose status is outside 200-299:
// "HTTP status client error (404 Not Found) for url (http://...)".
std::string http_status_error_text(std::string_view url, int status);

// The trust anchor file for tests that serve HTTPS on loopback with their own CA: the value of
// PELIO_TEST_CA_FILE in test-profile builds, never in a release. Certificates are always checked.
std::optional<std::string> test_ca_file();

}  // namespace pelio
