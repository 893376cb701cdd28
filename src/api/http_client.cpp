#include "api/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "pelio/build_settings.h"
#include "utils/debug_text.h"
#include "utils/http_reason.h"
#include "utils/ip_address.h"
#include "utils/url.h"

namespace pelio {
namespace {

using std::chrono::steady_clock;

void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Where an answer's body goes: kept up to the cap; the first byte beyond it stops the transfer
// (curl turns the short count into a write error), so a body without a length, or one longer
// than it said, never grows past the cap.
constexpr std::size_t large_body_bytes = std::size_t{1} << 20;

struct BodySink {
  std::string* body;
  std::size_t cap;
  bool over = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const std::size_t bytes = size * count;
  if (bytes > sink.cap - sink.body->size()) {
    sink.over = true;
    return 0;
  }
  // Past the first MiB the buffer takes the whole cap at once instead of doubling: every doubling
  // left the buffer before it in the heap, so a body running up to a 32 MiB cap held nearly twice
  // that. The pages of the reserved buffer are touched only as the body fills them.
  const std::size_t needed = sink.body->size() + bytes;
  if (needed > sink.body->capacity() && needed > large_body_bytes) sink.body->reserve(sink.cap);
  sink.body->append(data, bytes);
  return bytes;
}

bool same_header_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  std::optional<std::string> part(CURLUPart which, unsigned int flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
  }
};

// Scheme, host and port of `url` (the port filled in from the scheme), lower case as curl
// normalises them; none for a URL curl cannot read.
std::optional<std::string> origin_of(const CurlUrl& url) {
  auto scheme = url.part(CURLUPART_SCHEME);
  auto host = url.part(CURLUPART_HOST);
  auto port = url.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::string origin = *scheme + "://" + *host + ":" + *port;
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the header callback keeps of each answer: the Content-Type of the last one (a redirect's
// own headers are dropped when the next status line arrives).
struct HeaderSink {
  std::optional<std::string>* content_type = nullptr;
  // The status of the last status line, and whether the header block of a final answer (not 1xx)
  // has ended: what fails after that fails in the body.
  int status = 0;
  bool ended = false;
};

std::string_view header_value(std::string_view line, std::size_t colon) {
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  return value;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<HeaderSink*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    sink.content_type->reset();
    const auto space = line.find(' ');
    sink.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    sink.ended = false;
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    sink.ended = sink.status >= 200;
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  if (same_header_name(line.substr(0, colon), "content-type")) *sink.content_type = std::string(header_value(line, colon));
  return size * count;
}

std::string body_too_large_text(std::size_t cap) {
  const std::string size = cap % (std::size_t{1} << 20) == 0 ? std::to_string(cap >> 20) + " MiB"
                           : cap % 1024 == 0                 ? std::to_string(cap >> 10) + " KiB"
                                                             : std::to_string(cap) + " bytes";
  return "response body larger than the limit of " + size;
}

bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    auto* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// "host:port:addr,addr" for CURLOPT_RESOLVE; IPv6 addresses in brackets.
std::string resolve_entry(const std::string& host, std::uint16_t port, const std::vector<std::string>& addresses) {
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ",";
    const auto& address = addresses[i];
    entry += address.find(':') != std::string::npos && !address.starts_with("[") ? "[" + address + "]" : address;
  }
  return entry;
}

// The idle-connection pool shared by the copies of one client. Each request runs on an easy
// handle of its own, so the cache is locked for the moments curl touches it.
class ConnectionPool {
 public:
  ConnectionPool() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionPool::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~ConnectionPool() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ConnectionPool*>(user)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<ConnectionPool*>(user)->mutex_for(data).unlock(); }
  std::mutex& mutex_for(curl_lock_data data) {
    switch (data) {
      case CURL_LOCK_DATA_CONNECT: return connect_mutex_;
      case CURL_LOCK_DATA_DNS: return dns_mutex_;
      default: return share_mutex_;
    }
  }

  CURLSH* share_;
  std::mutex share_mutex_;
  std::mutex connect_mutex_;
  std::mutex dns_mutex_;
};

}  // namespace

TextResult<ProxyRule> ProxyRule::all(std::string_view url) {
  global_curl_init();
  CurlUrl parsed;
  if (parsed.handle == nullptr) return std::unexpected("failed to set up the URL parser");
  const std::string text(url);
  if (const auto code = curl_url_set(parsed.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); code != CURLUE_OK) {
    return std::unexpected("invalid proxy URL: " + std::string(curl_url_strerror(code)));
  }
  const auto scheme = parsed.part(CURLUPART_SCHEME).value_or("");
  static constexpr std::string_view schemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(schemes), std::end(schemes), scheme) == std::end(schemes)) {
    return std::unexpected("unsupported proxy scheme: " + scheme);
  }
  if (parsed.part(CURLUPART_HOST).value_or("").empty()) return std::unexpected("invalid proxy URL: no host");
  if (!parsed.part(CURLUPART_PORT)) return std::unexpected("invalid proxy URL: no port");
  return ProxyRule(text);
}

struct HttpClient::Impl {
  HttpClientOptions options;
  std::unique_ptr<ConnectionPool> pool;  // null when idle connections are not kept
};

TextResult<HttpClient> HttpClient::build(HttpClientOptions options) {
  global_curl_init();
  if (options.user_agent && !valid_header_value(*options.user_agent)) {
    return std::unexpected("invalid User-Agent header value");
  }
  auto impl = std::make_shared<Impl>();
  if (options.pool_idle_connections) {
    impl->pool = std::make_unique<ConnectionPool>();
    if (impl->pool->handle() == nullptr) return std::unexpected("failed to set up the connection pool");
  }
  impl->options = std::move(options);
  return HttpClient(std::move(impl));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

std::expected<HttpResponse, HttpFailure> HttpClient::get(std::string_view url, const RequestLimits& limits) const {
  HttpRequest request;
  request.url = std::string(url);
  return send(request, limits);
}

namespace {

HttpFailure transport_failure(std::string text, bool connect = false) {
  return HttpFailure{HttpFailureKind::Transport, std::move(text), connect};
}

// The fixed entries that send `url`'s host and port to the pinned addresses or to those the
// client's own resolver answers; nothing for an address literal or without either.
std::optional<HttpFailure> add_resolve_entries(const HttpClientOptions& options, const std::string& url, SList& resolve) {
  if (options.pinned_hosts.empty() && !options.resolver) return std::nullopt;
  auto parsed = Url::parse(url);
  if (!parsed || !parsed->host() || parsed->host()->empty()) return std::nullopt;
  std::string host = *parsed->host();
  const bool literal = host.starts_with("[") || is_ip_address(host);
  const auto port = parsed->port_or_default().value_or(0);
  const std::vector<std::string>* addresses = nullptr;
  for (const auto& [name, pinned] : options.pinned_hosts) {
    if (name == host) addresses = &pinned;
  }
  std::vector<std::string> resolved;
  if (addresses == nullptr && options.resolver && !literal) {
    auto answer = options.resolver->resolve(host);
    if (!answer) return transport_failure("dns error: " + answer.error(), true);
    resolved = std::move(*answer);
    if (resolved.empty()) return transport_failure("dns error: no addresses for " + host, true);
    addresses = &resolved;
  }
  if (addresses != nullptr && !addresses->empty() && port != 0) {
    if (!resolve.add("-" + host + ":" + std::to_string(port)) || !resolve.add(resolve_entry(host, port, *addresses))) {
      return transport_failure("failed to set up the request");
    }
  }
  return std::nullopt;
}

// Where a hop goes, against the first request: its credentials (Authorization, Cookie) are sent
// only on the same origin, and a Host in place of the URL's only to the same host name (on any
// scheme and port, as masking sends it to a host's http and https alike).
struct HopScope {
  bool same_origin = true;
  bool same_host = true;
};

bool is_credential(std::string_view name) {
  return same_header_name(name, "authorization") || same_header_name(name, "cookie") ||
         same_header_name(name, "proxy-authorization");
}

bool dropped_on(const HopScope& scope, std::string_view name) {
  if (is_credential(name)) return !scope.same_origin;
  return same_header_name(name, "host") && !scope.same_host;
}

std::optional<HttpFailure> build_headers(const HttpClientOptions& options, const HttpRequest& request,
                                         const HopScope& scope, SList& headers) {
  for (const auto& [name, value] : options.default_headers) {
    const bool replaced = std::any_of(request.headers.begin(), request.headers.end(),
                                      [&](const auto& header) { return same_header_name(header.first, name); });
    if (replaced || dropped_on(scope, name)) continue;
    if (!headers.add(name + ": " + value)) return transport_failure("failed to set up the request");
  }
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_value(value) || name.empty()) return transport_failure("invalid header value for " + name);
    if (dropped_on(scope, name)) continue;
    if (!headers.add(name + ": " + value)) return transport_failure("failed to set up the request");
  }
  return std::nullopt;
}

constexpr int max_redirects = 10;

}  // namespace

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request, const RequestLimits& limits) const {
  const auto& options = impl_->options;
  const bool same_origin = request.same_origin_redirects || options.same_origin_redirects;
  const auto started = steady_clock::now();

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    return std::unexpected(HttpFailure{HttpFailureKind::Transport, "failed to create a request handle"});
  }
  HttpResponse response;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, one hop at a time, so that each hop is checked before it is
  // asked for and goes through this client's own pinned addresses and resolver as the first did.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  const std::size_t max_body = limits.max_body_bytes.value_or(options.max_body_bytes);
  BodySink body_sink{&response.body, max_body};
  HeaderSink header_sink{&response.content_type};
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body_sink);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &header_sink);
  if (options.http1_only) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (options.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
  if (options.proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy->url().c_str());
    // Every host goes through the rule's proxy: a no_proxy variable must not exempt any.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  } else if (!options.proxy_from_environment) {
    // An empty proxy turns off the proxy environment variables as well.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
  if (options.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent->c_str());
  if (options.connect_timeout) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(options.connect_timeout->count())));
  }
  if (impl_->pool) {
    curl_easy_setopt(easy, CURLOPT_SHARE, impl_->pool->handle());
  } else {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }

  std::uint64_t waker = 0;
  if (limits.cancel != nullptr) waker = limits.cancel->add_waker([multi] { curl_multi_wakeup(multi); });
  const auto cancelled = [&] { return limits.cancel != nullptr && limits.cancel->cancelled(); };

  // One transfer on the handle as set up: a failure, or none and curl's result.
  const auto transfer = [&](CURLcode& result) -> std::optional<HttpFailure> {
    curl_multi_add_handle(multi, easy);
    std::optional<HttpFailure> failure;
    for (;;) {
      if (cancelled()) {
        failure = HttpFailure{HttpFailureKind::Cancelled, "request cancelled"};
        break;
      }
      int running = 0;
      if (const auto code = curl_multi_perform(multi, &running); code != CURLM_OK) {
        failure = transport_failure(curl_multi_strerror(code));
        break;
      }
      if (running == 0) break;
      int wait_ms = 1000;
      if (limits.deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limits.deadline - steady_clock::now());
        if (left.count() <= 0) {
          failure = HttpFailure{HttpFailureKind::Timeout, "request timed out"};
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    result = CURLE_OK;
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    curl_multi_remove_handle(multi, easy);
    return failure;
  };

  std::string url = request.url;
  std::string method = request.method;
  bool with_body = request.body.has_value();
  HopScope scope;
  std::optional<std::string> first_origin;
  std::optional<std::string> first_host;
  {
    CurlUrl parsed;
    if (parsed.handle != nullptr && curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      first_origin = origin_of(parsed);
      first_host = parsed.part(CURLUPART_HOST);
    }
  }
  std::optional<HttpFailure> failure;
  for (int hop = 0;; ++hop) {
    SList resolve;
    SList headers;
    if ((failure = add_resolve_entries(options, url, resolve))) break;
    if ((failure = build_headers(options, request, scope, headers))) break;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.list);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    // An announced length above the cap is refused before any of the body is read (an answer to
    // HEAD announces a body it does not carry).
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(method == "HEAD" ? 0 : max_body));
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (!with_body) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (with_body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
      if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
    }
    if (options.timeout) {
      // The client's time-out bounds the whole chain of hops.
      const auto left = *options.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started);
      if (left.count() <= 0) {
        failure = transport_failure("Operation timed out after " + std::to_string(options.timeout->count()) + " milliseconds");
        failure->timed_out = true;
        break;
      }
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
    }
    response.body.clear();
    response.content_type.reset();
    body_sink.over = false;
    header_sink.status = 0;
    header_sink.ended = false;
    error_buffer[0] = '\0';

    CURLcode result = CURLE_OK;
    const auto in_body = [&] { return header_sink.ended ? std::optional(header_sink.status) : std::nullopt; };
    if ((failure = transfer(result))) {
      failure->body_of_status = in_body();
      break;
    }
    if (body_sink.over || result == CURLE_FILESIZE_EXCEEDED) {
      failure = transport_failure(body_too_large_text(max_body));
      failure->too_large = true;
      break;
    }
    if (result != CURLE_OK) {
      failure = HttpFailure{HttpFailureKind::Transport,
                            error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(result)),
                            is_connect_failure(result), result == CURLE_OPERATION_TIMEDOUT, false, in_body()};
      break;
    }
    // curl ends a transfer whose connection closed inside the answer's headers without an error,
    // as an empty answer of the status line it read: that is no answer.
    if (!header_sink.ended) {
      failure = transport_failure("the connection closed before the answer's headers ended");
      break;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* location = nullptr;
    if (!is_followed_redirect(status) || curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr) {
      break;
    }
    // The next hop, checked before it is asked for.
    const std::string next(location);
    CurlUrl parsed;
    if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, next.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      failure = transport_failure("redirect to an invalid URL refused: " + debug_quoted(next));
      break;
    }
    const auto scheme = parsed.part(CURLUPART_SCHEME).value_or("");
    if (scheme != "http" && scheme != "https") {
      failure = transport_failure("redirect to another scheme refused: " + debug_quoted(next));
      break;
    }
    const auto next_origin = origin_of(parsed);
    if (same_origin && (!next_origin || next_origin != first_origin)) {
      failure = transport_failure("redirect to another origin refused: " + debug_quoted(next));
      break;
    }
    if (hop + 1 > max_redirects) {
      failure = transport_failure("Maximum (" + std::to_string(max_redirects) + ") redirects followed");
      break;
    }
    // As browsers do: a 303 asks for the new place with GET, and so do 301 and 302 after a POST;
    // 307 and 308 repeat the request as it was.
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      with_body = false;
    }
    if (next_origin != first_origin) scope.same_origin = false;
    if (!first_host || !same_header_name(parsed.part(CURLUPART_HOST).value_or(""), *first_host)) scope.same_host = false;
    url = next;
  }

  // The waker goes first: once it is removed nobody can wake a multi handle being freed.
  if (limits.cancel != nullptr) limits.cancel->remove_waker(waker);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  if (failure) return std::unexpected(std::move(*failure));
  return response;
}

std::string http_status_error_text(std::string_view url, int status) {
  const char* kind = status >= 500 ? "server error" : status >= 400 ? "client error" : status >= 300 ? "redirection"
                                                                                                       : "informational";
  return "HTTP status " + std::string(kind) + " (" + http_status_text(status) + ") for url (" + std::string(url) + ")";
}

std::optional<std::string> test_ca_file() {
  if (!build_settings::is_test_profile) return std::nullopt;
  const char* value = std::getenv("PELIO_TEST_CA_FILE");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace pelio
