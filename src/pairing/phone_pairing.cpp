#include "pairing/phone_pairing.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "pairing/pairing_http.h"
#include "platform/tcp_socket.h"
#include "utils/json_strict.h"
#include "utils/log.h"

namespace pelio {
namespace {

using std::chrono::steady_clock;

constexpr std::string_view log_target = "pelio_lib::pairing::phone";
constexpr std::size_t max_answer_bytes = 64 * 1024;

struct HttpAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

std::optional<platform::TcpConnection> connect_tv(const TvAddress& tv, std::chrono::milliseconds timeout) {
  auto connection = platform::TcpConnection::connect(tv.ip, tv.port, steady_clock::now() + timeout);
  if (!connection) return std::nullopt;
  return std::move(*connection);
}

// One POST on `connection` and the whole answer (the TV closes after it); none when no whole
// answer came in time.
std::optional<HttpAnswer> post(platform::TcpConnection& connection, const TvAddress& tv, std::string_view target, std::string_view body,
                               std::chrono::milliseconds timeout) {
  std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: " + tv.ip + ":" + std::to_string(tv.port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n";
  request += body;
  if (!connection.write_all(request, steady_clock::now() + timeout)) return std::nullopt;
  const auto deadline = steady_clock::now() + timeout;
  std::string reply;
  char buffer[4096];
  while (reply.size() <= max_answer_bytes) {
    auto got = connection.read_some(buffer, sizeof buffer, deadline);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    reply.append(buffer, *got);
  }
  const auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos || !reply.starts_with("HTTP/1.") || reply.size() < 12) return std::nullopt;
  HttpAnswer answer;
  const auto [end, error] = std::from_chars(reply.data() + 9, reply.data() + 12, answer.status);
  if (error != std::errc() || end != reply.data() + 12) return std::nullopt;
  const std::string_view head(reply.data(), head_end);
  answer.content_type = std::string(http_header_value(head, "Content-Type"));
  answer.body = reply.substr(head_end + 4);
  const std::string_view length = http_header_value(head, "Content-Length");
  std::size_t declared = 0;
  if (!length.empty()) {
    const auto [length_end, length_error] = std::from_chars(length.data(), length.data() + length.size(), declared);
    if (length_error != std::errc() || length_end != length.data() + length.size() || declared > answer.body.size()) {
      return std::nullopt;
    }
    answer.body.resize(declared);
  }
  return answer;
}

// What a refusal of the TV means, by its reason member or its status.
PhonePairingResult refusal_of(const HttpAnswer& answer) {
  if (answer.status == 404 || answer.status == 410) return PhonePairingResult::SessionGone;
  if (answer.content_type.starts_with("application/json")) {
    if (auto parsed = parse_json_strict(answer.body); parsed && parsed->is_object()) {
      const auto reason = parsed->find("reason");
      if (reason != parsed->end() && reason->is_string()) {
        const auto text = reason->get<std::string>();
        if (text == "address_refused") return PhonePairingResult::AddressRefused;
        if (text == "code_spent") return PhonePairingResult::CodeSpent;
        if (text == "code_closed") return PhonePairingResult::CodeClosed;
        if (text == "code_changed") return PhonePairingResult::CodeChanged;
        if (text == "wrong_code") return PhonePairingResult::NotConfirmed;
        // Another phone paired this session first: only a new one on the TV takes this phone.
        if (text == "already_paired") return PhonePairingResult::SessionGone;
      }
    }
  }
  return PhonePairingResult::Refused;
}

bool is_exchange_gone(const HttpAnswer& answer) {
  if (answer.status != 409) return false;
  auto parsed = parse_json_strict(answer.body);
  return parsed && parsed->is_object() && parsed->value("reason", "") == "exchange_gone";
}

// Runs `attempt` until it gives an answer or the time is up, pausing a little longer each time:
// a TV whose places are all taken closes new connections at once.
template <typename Attempt>
auto keep_trying(steady_clock::time_point until, Attempt attempt) -> decltype(attempt()) {
  auto pause = std::chrono::milliseconds(25);
  for (;;) {
    if (auto answer = attempt()) return answer;
    if (steady_clock::now() + pause >= until) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(400));
  }
}

}  // namespace

std::string_view phone_pairing_reason(PhonePairingResult result) {
  switch (result) {
    case PhonePairingResult::Paired: return "paired";
    case PhonePairingResult::NotConfirmed: return "not_confirmed";
    case PhonePairingResult::AddressRefused: return "address_refused";
    case PhonePairingResult::CodeSpent: return "code_spent";
    case PhonePairingResult::CodeClosed: return "code_closed";
    case PhonePairingResult::CodeChanged: return "code_changed";
    case PhonePairingResult::SessionGone: return "session_gone";
    case PhonePairingResult::Refused: return "refused";
    case PhonePairingResult::Unreachable: return "unreachable";
  }
  return "refused";
}

PhonePairingResult pair_with_tv(const TvAddress& tv, PairingSecretKind kind, std::string_view secret,
                                const PairingAccount& account, const PhonePairingOptions& options) {
  const auto until = steady_clock::now() + options.give_up;
  for (;;) {
    // The hello: a new share on every connection, so a hello that may have reached the TV
    // without its answer reaching the phone is never sent twice.
    std::optional<PairingInitiator> initiator;
    auto hello = keep_trying(until, [&]() -> std::optional<HttpAnswer> {
      auto connection = connect_tv(tv, options.step_timeout);
      if (!connection) return std::nullopt;
      initiator = PairingInitiator::begin(kind, secret);
      if (!initiator) return std::nullopt;
      return post(*connection, tv, "/pairing/exchange", initiator->hello_body(), options.step_timeout);
    });
    if (!hello) return PhonePairingResult::Unreachable;
    if (hello->status != 200) return refusal_of(*hello);
    if (!initiator->accept(hello->body)) {
      log_info(log_target, "配对：对方未能证明其知道配对密钥，未发送账户");
      return PhonePairingResult::NotConfirmed;
    }
    const auto body = initiator->finish_body(account);
    if (!body) return PhonePairingResult::Refused;
    auto finished = keep_trying(until, [&]() -> std::optional<HttpAnswer> {
      auto connection = connect_tv(tv, options.step_timeout);
      if (!connection) return std::nullopt;
      return post(*connection, tv, "/pairing/finish", *body, options.step_timeout);
    });
    if (!finished) return PhonePairingResult::Unreachable;
    if (finished->status == 200) {
      if (!initiator->receipt_valid(finished->body)) return PhonePairingResult::Refused;
      log_info(log_target, "配对：电视已收到账户");
      return PhonePairingResult::Paired;
    }
    // The TV no longer holds the exchange (its lifetime passed, or others' exchanges pushed it
    // out): with the QR image's secret a new one costs nothing; a typed code would spend another
    // guess, so the user decides.
    if (is_exchange_gone(*finished) && kind == PairingSecretKind::Link && steady_clock::now() < until) continue;
    return refusal_of(*finished);
  }
}

PhonePairingResult pair_by_image(const TvAddress& named, const std::optional<TvAddress>& found, std::string_view secret,
                                 const PairingAccount& account, const PhonePairingOptions& options) {
  std::optional<PhonePairingResult> at_found;
  if (found && (found->ip != named.ip || found->port != named.port)) {
    at_found = pair_with_tv(*found, PairingSecretKind::Link, secret, account, options);
    if (*at_found == PhonePairingResult::Paired) return *at_found;
    log_info(log_target, "配对：扫描找到的地址未能配对，改用二维码中的地址");
  }
  const auto at_named = pair_with_tv(named, PairingSecretKind::Link, secret, account, options);
  return at_named == PhonePairingResult::Unreachable && at_found ? *at_found : at_named;
}

}  // namespace pelio
