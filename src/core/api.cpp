#include "core/api.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "core/api_json.h"
#include "core/loopback_http.h"
#include "utils/http_reason.h"
#include "utils/log.h"
#include "utils/percent.h"

namespace pelio {

namespace {
constexpr std::string_view log_target = "pelio_lib::core::api";

void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header values may hold any byte but control characters other than tab; curl would send
// a line break in a secret as a header break of its own.
bool valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

TransportError invalid_header() { return TransportError{"builder error: failed to parse header value", false, false}; }

struct Transfer {
  std::string body;
  long status = 0;
  bool headers_done = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->body.append(data, size * count);
  return size * count;
}

// Tracks the status line and the end of the final header block, so a failure after it
// counts as an unreadable body rather than as no answer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      const auto code = line.substr(space + 1, 3);
      long status = 0;
      for (const char c : code) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
      transfer->status = status > 0 ? status : 0;
    }
    transfer->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    transfer->headers_done = transfer->status >= 200;
  }
  return size * count;
}

}  // namespace

// Requests to a controller on a numeric loopback address over plain http go through the
// client's own keep-alive HTTP/1.1 connections (see loopback_http.h): those are the polls the
// client makes every second while idle, and so does the delay batch that sends thousands of
// requests at once from one thread (over non-blocking connections). Everything else (a
// controller elsewhere, https) goes through libcurl: one share object, so
// connections (and DNS answers) are reused by every request of every CoreApi copy that holds
// it. Each request runs on its own easy handle or loopback connection, so any number of
// threads may send at once.
class CoreHttpClient {
 public:
  explicit CoreHttpClient(std::shared_ptr<const ControllerGate> gate)
      : loopback_(LoopbackLimits{}, gate), gated_(gate != nullptr) {
    global_curl_init();
    share_ = curl_share_init();
    if (share_ == nullptr) throw std::runtime_error("Failed to create HTTP client");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CoreHttpClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CoreHttpClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~CoreHttpClient() {
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
    curl_share_cleanup(share_);
  }
  CoreHttpClient(const CoreHttpClient&) = delete;
  CoreHttpClient& operator=(const CoreHttpClient&) = delete;

  using Reply = std::expected<ControllerReply, TransportError>;

  Reply perform(const ControllerRequest& request) {
    const auto& authorization = request.authorization();
    if (authorization && !valid_header_value(*authorization)) return std::unexpected(invalid_header());
    if (auto endpoint = loopback_endpoint(request.url())) {
      return loopback_.perform(*endpoint, request.method(), authorization, request.body(), request.timeout_value());
    }
    if (gated_) return std::unexpected(not_loopback());
    auto exchange = Exchange::open(request, share_, take_idle());
    if (!exchange) return std::unexpected(std::move(exchange.error()));
    Reply reply = (*exchange)->finish(curl_easy_perform((*exchange)->easy));
    park((*exchange)->release());
    return reply;
  }

  // The delay batch to a controller on a loopback address, over the client's own non-blocking
  // connections (see LoopbackHttpClient::perform_batch); none when the controller is elsewhere
  // (or behind https), which the libcurl batch below serves. Each request's text is built in the
  // connection's own buffer: nothing is allocated per node but its answer.
  std::optional<std::vector<Reply>> perform_delays(const std::string& base_url, const std::optional<std::string>& secret,
                                                   const std::vector<std::string>& names, std::string_view url,
                                                   std::uint32_t timeout, std::chrono::milliseconds wait,
                                                   const std::function<void(std::size_t)>& on_answer) {
    auto endpoint = loopback_endpoint(base_url);
    // A base with a query of its own is left to the general client, which joins it as given.
    if (!endpoint || endpoint->target.find('?') != std::string::npos) return std::nullopt;
    const std::string prefix = base_url.find('/', base_url.find("//") + 2) == std::string::npos ? "" : endpoint->target;
    std::optional<std::string> authorization;
    if (secret) authorization = "Bearer " + *secret;
    if (authorization && !valid_header_value(*authorization)) {
      return std::vector<Reply>(names.size(), std::unexpected(invalid_header()));
    }
    std::string encoded_url = percent_encode(url);
    const std::string timeout_text = std::to_string(timeout);
    const BatchTarget target = [&](std::size_t index, std::string& out) {
      out.append(prefix).append("/proxies/");
      append_percent_encoded(out, names[index]);
      out.append("/delay?url=").append(encoded_url).append("&timeout=").append(timeout_text);
    };
    return loopback_.perform_batch(*endpoint, names.size(), target, authorization, wait, on_answer);
  }

  // Sends every request at once, on kept connections where their answers are in, from the calling thread;
  // the answers come back in the order of `requests`. No thread per request: a group of
  // thousands of nodes is measured all at the same moment.
  std::vector<Reply> perform_all(const std::vector<ControllerRequest>& requests,
                                 const std::function<void(std::size_t)>& on_answer = {}) {
    std::size_t answered = 0;
    if (gated_) return std::vector<Reply>(requests.size(), std::unexpected(not_loopback()));
    std::vector<Reply> replies(requests.size(), std::unexpected(TransportError{"not sent", false, false}));
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
      for (auto& reply : replies) reply = std::unexpected(TransportError{"failed to create a request handle", false, false});
      return replies;
    }
    std::vector<std::unique_ptr<Exchange>> exchanges(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // The batch's connections are its own: they are not handed to the shared pool.
      auto exchange = Exchange::open(requests[i], nullptr);
      if (!exchange) {
        replies[i] = std::unexpected(std::move(exchange.error()));
        continue;
      }
      CURL* easy = (*exchange)->easy;
      curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
      // A request goes out on a connection whose answer is already in when there is one, else on
      // a new one: every request is still sent at once, and the controller's quick answers free
      // their connections for the requests that follow. A new connection per request (opened,
      // accepted and closed on both sides) was most of the client's share of a big test.
      // The answers are a few dozen bytes; the default 16 KiB receive buffer of every handle is
      // fresh memory that a batch of thousands has to fault in.
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, batch_receive_buffer);
      exchanges[i] = std::move(*exchange);
    }
    // The handles join the batch a hundred per pass, with no wait between passes: a pass
    // opens the connections of the handles just added and sends the requests on those the pass
    // before opened. Added all at once, the first pass opened every connection before any
    // request went out, and the controller sat on a thousand accepted connections waiting for
    // their requests.
    std::size_t next = 0;
    const auto add_more = [&] {
      for (std::size_t added = 0; next < exchanges.size() && added < batch_step; ++next) {
        if (!exchanges[next]) continue;
        if (curl_multi_add_handle(multi, exchanges[next]->easy) != CURLM_OK) {
          replies[next] = std::unexpected(TransportError{"failed to start the request", false, false});
          exchanges[next].reset();
          continue;
        }
        ++added;
      }
    };
    for (int running = 1; running > 0 || next < exchanges.size();) {
      add_more();
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        void* slot = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
        const auto i = reinterpret_cast<std::size_t>(slot);
        curl_multi_remove_handle(multi, message->easy_handle);
        replies[i] = exchanges[i]->finish(message->data.result);
        exchanges[i].reset();
        if (on_answer) on_answer(++answered);
      }
      if (next < exchanges.size()) continue;
      if (running > 0 && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
    for (auto& exchange : exchanges) {
      if (exchange) curl_multi_remove_handle(multi, exchange->easy);
    }
    exchanges.clear();
    curl_multi_cleanup(multi);
    return replies;
  }

 private:
  // One request's easy handle with everything it points at.
  struct Exchange {
    CURL* easy = nullptr;
    Transfer transfer;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() {
      if (easy != nullptr) curl_easy_cleanup(easy);
      curl_slist_free_all(headers);
    }

    // The handle, for another request.
    CURL* release() { return std::exchange(easy, nullptr); }

    // `reused`: a parked handle of an earlier request (reset), or nullptr for a new one.
    static std::expected<std::unique_ptr<Exchange>, TransportError> open(const ControllerRequest& request, CURLSH* share,
                                                                         CURL* reused = nullptr) {
      auto exchange = std::make_unique<Exchange>();
      CURL* easy = exchange->easy = reused != nullptr ? reused : curl_easy_init();
      const auto& authorization = request.authorization();
      if (authorization && !valid_header_value(*authorization)) return std::unexpected(invalid_header());
      if (easy == nullptr) return std::unexpected(TransportError{"failed to create a request handle", false, false});
      if (authorization) exchange->headers = curl_slist_append(exchange->headers, ("Authorization: " + *authorization).c_str());
      const auto& body = request.body();
      if (body) {
        exchange->headers = curl_slist_append(exchange->headers, "Content-Type: application/json");
        exchange->headers = curl_slist_append(exchange->headers, "Expect:");
      }
      curl_easy_setopt(easy, CURLOPT_URL, request.url().c_str());
      if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange->error_buffer);
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      // The controller is on this machine: an http_proxy variable must not redirect it.
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_value().count()));
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange->transfer);
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange->transfer);
      if (request.method() != HttpMethod::Get) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, http_method_name(request.method()));
      if (body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body->c_str());
      }
      if (exchange->headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, exchange->headers);
      return exchange;
    }

    Reply finish(CURLcode code) {
      curl_off_t connect_time = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
      if (code == CURLE_OK) {
        return ControllerReply{static_cast<int>(transfer.status), std::move(transfer.body), std::nullopt};
      }
      std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
      if (transfer.headers_done) {
        return ControllerReply{static_cast<int>(transfer.status), std::string{}, std::move(text)};
      }
      TransportError error;
      error.text = std::move(text);
      error.timeout = code == CURLE_OPERATION_TIMEDOUT;
      error.connect = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                      (error.timeout && connect_time == 0);
      return std::unexpected(std::move(error));
    }
  };

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CoreHttpClient*>(user)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<CoreHttpClient*>(user)->mutex_for(data).unlock(); }
  std::mutex& mutex_for(curl_lock_data data) {
    switch (data) {
      case CURL_LOCK_DATA_CONNECT: return connect_mutex_;
      case CURL_LOCK_DATA_DNS: return dns_mutex_;
      default: return share_mutex_;
    }
  }

  // Finished handles are kept for the next requests: a handle carries the poll set libcurl
  // builds for it (a socket pair and its descriptors), which a poll every second would
  // otherwise create and close again each time.
  CURL* take_idle() {
    std::lock_guard lock(idle_mutex_);
    if (idle_.empty()) return nullptr;
    CURL* easy = idle_.back();
    idle_.pop_back();
    return easy;
  }
  void park(CURL* easy) {
    if (easy == nullptr) return;
    curl_easy_reset(easy);
    {
      std::lock_guard lock(idle_mutex_);
      if (idle_.size() < max_idle) {
        idle_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  // The own core's controller is reached on a numeric loopback address only, where the gate can
  // tell whose listener it is.
  static TransportError not_loopback() {
    return TransportError{"The controller is not on this machine's loopback address: not this client's core", false,
                          true};
  }

  static constexpr std::size_t max_idle = 4;
  static constexpr long batch_receive_buffer = 1024;
  static constexpr std::size_t batch_step = 100;
  LoopbackHttpClient loopback_;
  bool gated_;
  CURLSH* share_ = nullptr;
  std::mutex idle_mutex_;
  std::vector<CURL*> idle_;
  std::mutex share_mutex_;
  std::mutex connect_mutex_;
  std::mutex dns_mutex_;
};

ControllerRequest& ControllerRequest::json_body(std::string compact_json) {
  body_ = std::move(compact_json);
  return *this;
}

ControllerRequest& ControllerRequest::timeout(std::chrono::milliseconds total) {
  timeout_ = total;
  return *this;
}

std::expected<ControllerReply, TransportError> ControllerRequest::send() const { return client_->perform(*this); }

CoreApi::CoreApi(std::string_view base_url, std::optional<std::string> secret,
                 std::shared_ptr<const ControllerGate> gate)
    : secret_(std::move(secret)), client_(std::make_shared<CoreHttpClient>(std::move(gate))) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
}

ControllerRequest CoreApi::request(HttpMethod method, std::string_view path) const {
  std::optional<std::string> authorization;
  if (secret_) authorization = "Bearer " + *secret_;
  return ControllerRequest(client_, method, base_url_ + std::string(path), std::move(authorization));
}

namespace {

AppError transport_failure(const TransportError& error) { return AppError::http_request(error.text); }

// PATCH and PUT on /configs: 2xx is success; any other status carries the body's text.
Result<void> config_write_result(const std::expected<ControllerReply, TransportError>& reply) {
  if (!reply) return fail(transport_failure(reply.error()));
  if (reply->success()) return {};
  return fail(AppError::validation("config", reply->body_error ? std::string{} : reply->body));
}

// The body of an answer read as the expected record; an unreadable body or a reading error
// is E4003.
template <typename T, typename Reader>
Result<T> read_reply(const ControllerReply& reply, Reader&& reader) {
  if (reply.body_error) return fail(AppError::http_request(*reply.body_error));
  auto record = reader(reply.body);
  if (!record) return fail(AppError::http_request(record.error()));
  return std::move(*record);
}

// For the DELETE operations: 2xx is success, anything else an E3003 naming the status.
Result<void> delete_result(const std::expected<ControllerReply, TransportError>& reply, std::string_view what) {
  if (!reply) return fail(transport_failure(reply.error()));
  if (reply->success()) return {};
  return fail(AppError::message(std::string(what) + http_status_text(reply->status)));
}

}  // namespace

Result<VersionResponse> CoreApi::health_check() const {
  return health_check(request(HttpMethod::Get, "/version").timeout_value());
}

Result<VersionResponse> CoreApi::health_check(std::chrono::milliseconds timeout) const {
  const auto reply = request(HttpMethod::Get, "/version").timeout(timeout).send();
  if (!reply) {
    const auto& error = reply.error();
    log_warn(log_target, "[Core API] Health check request failed: " + error.text +
                             ", timeout=" + (error.timeout ? "true" : "false") +
                             ", connect=" + (error.connect ? "true" : "false") + ", status=None");
    return fail(transport_failure(error));
  }
  if (!reply->success()) {
    log_warn(log_target, "Health check returned non-success status: " + std::to_string(reply->status));
    return fail(AppError::runtime_plain_b());
  }
  auto record = read_reply<VersionResponse>(*reply, read_version_response);
  if (!record) log_warn(log_target, "Health check response parse failed: " + record.error().first());
  return record;
}

Result<ConfigResponse> CoreApi::get_configs() const {
  const auto reply = request(HttpMethod::Get, "/configs").send();
  if (!reply) return fail(transport_failure(reply.error()));
  // A refusal (such as 401 for a wrong secret) holds none of the fields; read as a record it
  // would look like a core that reports nothing, so it is an error here.
  if (!reply->success()) {
    return fail(AppError::http_request("HTTP status " + http_status_text(reply->status) + " for GET /configs"));
  }
  return read_reply<ConfigResponse>(*reply, read_config_response);
}

Result<void> CoreApi::patch_configs(const ConfigsPatch& patch) const {
  return config_write_result(request(HttpMethod::Patch, "/configs").json_body(configs_patch_body(patch)).send());
}

Result<void> CoreApi::patch_configs_json(const nlohmann::ordered_json& body) const {
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return config_write_result(request(HttpMethod::Patch, "/configs").json_body(text).send());
}

Result<void> CoreApi::reload_configs(std::string_view path, bool force) const {
  return config_write_result(
      request(HttpMethod::Put, force ? "/configs?force=true" : "/configs").json_body(reload_configs_body(path)).send());
}

Result<ProxiesResponse> CoreApi::fetch_proxies() const {
  const auto reply = request(HttpMethod::Get, "/proxies").send();
  if (!reply) return fail(transport_failure(reply.error()));
  return read_reply<ProxiesResponse>(*reply, read_proxies_response);
}

Result<ProxiesResponse> CoreApi::fetch_proxy_members() const {
  const auto reply = request(HttpMethod::Get, "/proxies").send();
  if (!reply) return fail(transport_failure(reply.error()));
  return read_reply<ProxiesResponse>(*reply, read_proxies_response_without_history);
}

namespace {

// The core reads the delay test's time-out as a signed 16-bit number and refuses anything larger.
constexpr std::uint32_t longest_delay_timeout_ms = 32767;

ControllerRequest delay_request(const CoreApi& api, std::string_view name, std::string_view url, std::uint32_t asked) {
  const std::uint32_t timeout = std::min(asked, longest_delay_timeout_ms);
  const std::string path = "/proxies/" + percent_encode(name) + "/delay?url=" + percent_encode(url) +
                           "&timeout=" + std::to_string(timeout);
  const auto wait = std::chrono::milliseconds(static_cast<std::uint64_t>(timeout) + 1000);
  return std::move(api.request(HttpMethod::Get, path).timeout(wait));
}

Result<DelayResponse> delay_result(std::string_view name, const std::expected<ControllerReply, TransportError>& reply) {
  if (!reply) return fail(transport_failure(reply.error()));
  if (reply->status == 504) return fail(AppError::runtime_plain_b());
  if (!reply->success()) return fail(AppError::network_text(std::string(name)));
  return read_reply<DelayResponse>(*reply, read_delay_response);
}

}  // namespace

Result<DelayResponse> CoreApi::get_proxy_delay(std::string_view name, std::string_view url,
                                               std::uint32_t timeout) const {
  return delay_result(name, delay_request(*this, name, url, timeout).send());
}

std::vector<Result<DelayResponse>> CoreApi::get_proxy_delays(const std::vector<std::string>& names,
                                                             std::string_view url, std::uint32_t asked,
                                                             const std::function<void(std::size_t)>& on_answer) const {
  std::vector<Result<DelayResponse>> results;
  results.reserve(names.size());
  const std::uint32_t timeout = std::min(asked, longest_delay_timeout_ms);
  const auto wait = std::chrono::milliseconds(static_cast<std::uint64_t>(timeout) + 1000);
  if (auto replies = client_->perform_delays(base_url_, secret_, names, url, timeout, wait, on_answer)) {
    for (std::size_t i = 0; i < names.size(); ++i) results.push_back(delay_result(names[i], (*replies)[i]));
    return results;
  }
  std::vector<ControllerRequest> requests;
  requests.reserve(names.size());
  for (const auto& name : names) requests.push_back(delay_request(*this, name, url, timeout));
  const auto replies = client_->perform_all(requests, on_answer);
  for (std::size_t i = 0; i < names.size(); ++i) results.push_back(delay_result(names[i], replies[i]));
  return results;
}

Result<RulesResponse> CoreApi::get_rule_list() const {
  const auto reply = request(HttpMethod::Get, "/rules").send();
  if (!reply) return fail(transport_failure(reply.error()));
  return read_reply<RulesResponse>(*reply, read_rules_response);
}

Result<ConnectionsResponse> CoreApi::fetch_connections() const {
  const auto reply = request(HttpMethod::Get, "/connections").send();
  if (!reply) return fail(transport_failure(reply.error()));
  if (reply->body_error) return fail(AppError::http_request(*reply->body_error));
  auto record = read_connections_response(reply->body);
  if (!record) {
    log_error(log_target, "[get_connections] Parse error: " + record.error());
    return fail(AppError::http_request(record.error()));
  }
  return std::move(*record);
}

Result<std::pair<std::uint64_t, std::uint64_t>> CoreApi::get_traffic_totals() const {
  auto record = fetch_connections();
  if (!record) return fail(std::move(record.error()));
  return std::pair{record->upload_total, record->download_total};
}

Result<void> CoreApi::delete_all_connections() const {
  return delete_result(request(HttpMethod::Delete, "/connections").send(), "关闭所有连接失败: ");
}

Result<void> CoreApi::delete_connection(std::string_view id) const {
  return delete_result(request(HttpMethod::Delete, "/connections/" + percent_encode(id)).send(), "关闭连接失败: ");
}

}  // namespace pelio
