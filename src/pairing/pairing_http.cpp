#include "pairing/pairing_http.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "utils/http_reason.h"
#include "utils/log.h"
#include "utils/utf8.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::pairing::server";
constexpr std::string_view text_plain = "text/plain; charset=UTF-8";
constexpr std::string_view application_json = "application/json";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

PairingReply plain(int status, std::string body) { return {status, std::string(text_plain), false, std::move(body)}; }

// `reason`: what the phone's page tells its user, in its own language, rather than reading the
// message text.
PairingReply authorize_reply(int status, bool success, std::string_view message, std::string_view reason = {}) {
  Json body = Json::object();
  body["success"] = success;
  body["message"] = std::string(message);
  if (!reason.empty()) body["reason"] = std::string(reason);
  return {status, std::string(application_json), true, body.dump()};
}

}  // namespace

std::expected<PairingRequest, RequestReadFailure> read_pairing_request(platform::TcpConnection& connection,
                                                                       const PairingRequestLimits& limits) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + limits.read_timeout;
  const auto head_deadline = std::min(deadline, started + limits.head_timeout);
  std::string data;
  std::size_t head_end = std::string::npos;
  char buffer[4096];
  while (head_end == std::string::npos) {
    if (data.size() > limits.max_head_bytes) return std::unexpected(RequestReadFailure::Malformed);
    auto got = connection.read_some(buffer, sizeof buffer, head_deadline);
    if (!got || *got == 0) return std::unexpected(RequestReadFailure::Gone);
    data.append(buffer, *got);
    head_end = data.find("\r\n\r\n");
  }
  if (head_end > limits.max_head_bytes) return std::unexpected(RequestReadFailure::Malformed);

  PairingRequest request;
  const std::string_view head(data.data(), head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto last_space = request_line.rfind(' ');
  if (first_space == std::string_view::npos || last_space <= first_space) {
    return std::unexpected(RequestReadFailure::Malformed);
  }
  request.method = std::string(request_line.substr(0, first_space));
  request.target = std::string(request_line.substr(first_space + 1, last_space - first_space - 1));
  const std::string_view version = request_line.substr(last_space + 1);
  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), is_token_char) ||
      request.target.empty() || request.target.find(' ') != std::string::npos ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return std::unexpected(RequestReadFailure::Malformed);
  }

  request.peer = connection.peer_address();
  std::optional<std::size_t> content_length;
  bool chunked = false;
  bool expect_continue = false;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(RequestReadFailure::Malformed);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (equals_ignoring_case(name, "Content-Length")) {
      std::size_t length = 0;
      const auto [end_ptr, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (error != std::errc() || end_ptr != value.data() + value.size() || value.empty() ||
          (content_length && *content_length != length)) {
        return std::unexpected(RequestReadFailure::Malformed);
      }
      content_length = length;
    } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
      chunked = true;
    } else if (equals_ignoring_case(name, "Expect") && equals_ignoring_case(value, "100-continue")) {
      expect_continue = true;
    } else if (equals_ignoring_case(name, "Origin")) {
      // Two Origin headers cannot both be the page's: the request counts as a foreign one.
      request.origin = request.origin ? std::string("null") : std::string(value);
    }
  }

  std::string body = data.substr(head_end + 4);
  const std::size_t length = content_length.value_or(0);
  if (chunked || length > limits.max_body_bytes) {
    // The body stays unread; the reply closes the connection.
    request.body_unreadable = true;
    return request;
  }
  if (expect_continue && body.size() < length) {
    if (!connection.write_all("HTTP/1.1 100 Continue\r\n\r\n", deadline)) {
      request.body_unreadable = true;
      return request;
    }
  }
  while (body.size() < length) {
    auto got = connection.read_some(buffer, std::min(sizeof buffer, length - body.size()), deadline);
    if (!got || *got == 0) {
      request.body_unreadable = true;
      return request;
    }
    body.append(buffer, *got);
  }
  body.resize(length);
  if (!check_utf8(body)) {
    request.body_unreadable = true;
    return request;
  }
  request.body = std::move(body);
  return request;
}

namespace {

PairingReply json_reply(int status, std::string body) {
  return {status, std::string(application_json), true, std::move(body)};
}

// A session that a phone paired takes no other exchange and no other finish: its account stays
// the one the TV reads at its next poll.
PairingReply already_paired() { return authorize_reply(409, false, "电视已完成配对", "already_paired"); }

// A phone's hello: the TV answers with its share and its proof of the key. An exchange with the
// typed code counts as a wrong code as soon as it is answered, since the answer lets the peer test
// its one guess; its finish alone shows it was right. A screen past its budget of typed codes, an
// address past its own and a code past its own get no answer that depends on the code. Exchanges
// with the link secret count nothing: 128 bits are not guessed.
PairingReply answer_hello(const PairingRequest& request, SessionSlot& slot, std::chrono::steady_clock::time_point now) {
  PairingSession& session = *slot.session;
  if (request.body_unreadable) return plain(400, "读取请求体失败");
  const auto hello = parse_pairing_hello(request.body);
  if (!hello) return plain(400, "无效的请求格式");
  if (session.paired) return already_paired();
  const bool typed = hello->kind == PairingSecretKind::Code;
  if (typed) {
    if (slot.typed_code_closed()) return authorize_reply(429, false, "配对码已停用，请扫描二维码配对", "code_closed");
    if (slot.guesses.refused(request.peer)) {
      return authorize_reply(429, false, "此设备配对码错误次数过多", "address_refused");
    }
    if (session.code_spent()) return authorize_reply(429, false, "配对码错误次数过多", "code_spent");
  }
  auto answer = answer_pairing_hello(*hello, typed ? session.code : session.link_secret);
  if (!answer) return plain(400, "无效的请求格式");
  if (typed) {
    slot.guesses.record_wrong(request.peer);
    ++session.wrong_codes;
    ++slot.typed_exchanges;
    if (slot.guesses.refused(request.peer)) log_warn(log_target, "一个地址的配对码错误次数过多，已拒绝该地址");
    if (session.code_spent()) log_warn(log_target, "配对码错误次数过多，该配对码已作废");
    if (slot.typed_code_closed()) log_warn(log_target, "配对码错误次数过多，此配对画面不再接受配对码，二维码仍可配对");
  }
  slot.keep_exchange(PendingExchange{std::move(answer->keys), hello->kind,
                                     typed ? session.code_serial : session.link_serial, request.peer, now});
  return json_reply(200, std::move(answer->body));
}

// A phone's finish: its proof of the key, then the account it sealed. Only the peer the exchange
// was answered to may finish it, within its lifetime, while the secret it was made with is still
// the one shown. The first finish that pairs ends the session's exchanges: what the TV reads is
// that phone's account, whoever else holds the code or the image's secret. A repeated finish of
// that exchange (the phone did not get the answer) gets the same receipt and changes nothing.
PairingReply answer_finish(const PairingRequest& request, SessionSlot& slot, std::chrono::steady_clock::time_point now) {
  PairingSession& session = *slot.session;
  if (request.body_unreadable) return plain(400, "读取请求体失败");
  const auto finish = parse_pairing_finish(request.body);
  if (!finish) return plain(400, "无效的请求格式");
  if (session.paired && finish->exchange != session.paired_exchange) return already_paired();
  PendingExchange* exchange = slot.find_exchange(finish->exchange, request.peer, now);
  if (exchange == nullptr) {
    return session.paired ? already_paired() : authorize_reply(409, false, "配对已中断，请重试", "exchange_gone");
  }
  if (!pairing_finish_confirmed(exchange->keys, *finish)) return authorize_reply(401, false, "配对码错误", "wrong_code");
  if (session.paired) return json_reply(200, pairing_receipt_body(exchange->keys));
  const bool typed = exchange->kind == PairingSecretKind::Code;
  if (exchange->serial != (typed ? session.code_serial : session.link_serial)) {
    slot.forget_exchange(*exchange);
    return authorize_reply(409, false, "配对码已更换", "code_changed");
  }
  auto account = open_pairing_account(exchange->keys, *finish);
  if (!account) {
    slot.forget_exchange(*exchange);
    return plain(400, "无效的请求格式");
  }
  session.paired = true;
  session.token = std::move(account->token);
  session.email = std::move(account->email);
  session.paired_exchange = exchange->keys.exchange;
  std::string receipt = pairing_receipt_body(exchange->keys);
  // The other exchanges can never finish now: their keys go at once.
  std::erase_if(slot.exchanges, [&](PendingExchange& each) {
    if (each.keys.exchange == session.paired_exchange) return false;
    each.keys.wipe();
    return true;
  });
  log_info(log_target, "配对授权成功");
  return json_reply(200, std::move(receipt));
}

PairingReply answer_pairing_request(const PairingRequest& request, SessionSlot& slot,
                                    std::chrono::steady_clock::time_point now) {
  // A page of another origin (any site opened on this network) gets nothing and changes nothing.
  if (request.origin && !pairing_origin_allowed(*request.origin)) return plain(403, "Forbidden");
  std::lock_guard lock(slot.mutex);
  if (!slot.session) return plain(404, "无活动会话");
  PairingSession& session = *slot.session;
  if (session.expired(now)) {
    log_info(log_target, "配对会话已过期");
    slot.session.reset();
    return plain(410, "会话已过期");
  }
  if (request.method == "OPTIONS") return {204, std::nullopt, true, {}};
  if (request.method == "GET" && request.target == "/pairing/info") {
    Json body = Json::object();
    body["paired"] = session.paired;
    body["remainingSeconds"] = session.remaining_seconds(now);
    return {200, std::string(application_json), true, body.dump()};
  }
  if (request.method == "POST" && request.target == "/pairing/exchange") return answer_hello(request, slot, now);
  if (request.method == "POST" && request.target == "/pairing/finish") return answer_finish(request, slot, now);
  return plain(404, "Not Found");
}

}  // namespace

bool pairing_origin_allowed(std::string_view origin) {
  static constexpr std::string_view own[] = {"pelio://localhost", "http://pelio.localhost", "https://pelio.localhost"};
  if (std::find(std::begin(own), std::end(own), origin) != std::end(own)) return true;
  for (const std::string_view loopback : {std::string_view("http://127.0.0.1:"), std::string_view("http://localhost:")}) {
    if (!origin.starts_with(loopback)) continue;
    const auto port = origin.substr(loopback.size());
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    return error == std::errc() && end == port.data() + port.size() && !port.starts_with('0') && value >= 1 &&
           value <= 65535;
  }
  return false;
}

PairingReply handle_pairing_request(const PairingRequest& request, SessionSlot& slot,
                                    std::chrono::steady_clock::time_point now) {
  PairingReply reply = answer_pairing_request(request, slot, now);
  // The application's own page may read every answer, the plain ones too: a phone must be able
  // to tell its user that the TV's session is gone (404, 410) rather than that the TV cannot be
  // reached.
  if (request.origin && pairing_origin_allowed(*request.origin)) {
    reply.cors = true;
    reply.cors_origin = *request.origin;
  }
  return reply;
}

std::string_view http_header_value(std::string_view head, std::string_view name) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at)) {
    at += 2;
    const std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && equals_ignoring_case(line.substr(0, colon), name)) return trim(line.substr(colon + 1));
  }
  return {};
}

std::string pairing_reply_bytes(const PairingReply& reply) {
  std::string out = "HTTP/1.1 " + http_status_text(reply.status) + "\r\n";
  if (reply.content_type) out += "Content-Type: " + *reply.content_type + "\r\n";
  if (reply.cors && !reply.cors_origin.empty()) {
    out += "Access-Control-Allow-Origin: " + reply.cors_origin + "\r\n";
    out += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
    out += "Access-Control-Allow-Headers: Content-Type\r\n";
  }
  // A 204 carries no body and so no length.
  if (reply.status != 204) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  return out;
}

}  // namespace pelio
