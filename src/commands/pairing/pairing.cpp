// Pairing a TV with another device: the TV's pairing server and session, the scan with which
// the other device finds the TV, and that device's side of the key exchange that hands the
// account over. Failures reach the pages as their plain text.

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "commands/command_support.h"
#include "lib/command.h"
#include "pairing/pairing_service.h"
#include "pairing/phone_pairing.h"
#include "pairing/tv_scan.h"
#include "system/adapter_source.h"
#include "utils/ip_address.h"

namespace pelio {
namespace {

CommandResult start_pairing_service(const CommandCall&) {
  auto started = pairing_service()->start();
  if (!started) return reject_text(started.error());
  return *started;
}

CommandResult stop_pairing_service(const CommandCall&) {
  pairing_service()->stop();
  return Json(nullptr);
}

CommandResult get_pairing_status(const CommandCall&) { return pairing_service()->status(); }

CommandResult poll_pairing_result(const CommandCall&) {
  auto polled = pairing_service()->poll();
  if (!polled) return reject_text(polled.error());
  return *polled;
}

// An hour bounds every step far beyond any sensible value and keeps the deadlines representable.
constexpr std::uint64_t max_scan_timeout_ms = 3'600'000;

CommandResult scan_for_tv_command(const CommandCall& call) {
  const auto timeout_ms = optional_arg<std::uint64_t>(call, "timeoutMs");
  const auto timeout = timeout_ms ? std::chrono::milliseconds(std::min(*timeout_ms, max_scan_timeout_ms))
                                  : tv_scan_default_timeout;
  return discovered_tv_json(scan_for_tv(*adapter_source(), timeout));
}

constexpr ArgSpec scan_args[] = {{"timeoutMs", ArgType::U64, true}};

// The account texts a phone hands over are a few hundred bytes; anything far longer is no account.
constexpr std::size_t max_account_text = 16 * 1024;

bool six_digits(const std::string& code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_tv_address(const std::string& ip, std::uint16_t port) {
  const auto address = parse_ip_address(ip);
  return address && address->is_v4() && port != 0;
}

// The phone hands its account to the TV at ip:port once the TV proved it knows `secret`: the code
// the user typed ("code") or the secret of the TV's QR image ("link"). With the image, foundIp and
// foundPort (both or neither) say where the phone's scan found a TV, which is tried before the
// address the image names; a typed code goes to ip:port alone, since every host that answers its
// hello gets one guess. Answers {success, reason}.
CommandResult pair_with_tv_command(const CommandCall& call) {
  const std::string ip = text_arg(call, "ip");
  const auto port = call.args.at("port").get<std::uint16_t>();
  const auto kind = pairing_secret_kind(text_arg(call, "kind"));
  const std::string secret = text_arg(call, "secret");
  PairingAccount account{text_arg(call, "token"), text_arg(call, "email")};
  const auto found_ip = optional_arg<std::string>(call, "foundIp");
  const auto found_port = optional_arg<std::uint16_t>(call, "foundPort");
  if (!is_tv_address(ip, port) || found_ip.has_value() != found_port.has_value() ||
      (found_ip && !is_tv_address(*found_ip, *found_port))) {
    return reject_text("PAIRING_BAD_ARGUMENT: not a TV address");
  }
  if (!kind) return reject_text("PAIRING_BAD_ARGUMENT: unknown kind of secret");
  if (*kind == PairingSecretKind::Code ? !six_digits(secret) : !is_link_secret(secret)) {
    return reject_text("PAIRING_BAD_ARGUMENT: not a pairing secret");
  }
  if (account.token.size() > max_account_text || account.email.size() > max_account_text) {
    return reject_text("PAIRING_BAD_ARGUMENT: account text too long");
  }
  const auto result = *kind == PairingSecretKind::Link
                          ? pair_by_image(TvAddress{ip, port}, found_ip ? std::optional<TvAddress>(TvAddress{*found_ip, *found_port}) : std::nullopt,
                                          secret, account)
                          : pair_with_tv(TvAddress{ip, port}, *kind, secret, account);
  Json answer = Json::object();
  answer["success"] = result == PhonePairingResult::Paired;
  if (result != PhonePairingResult::Paired) answer["reason"] = std::string(phone_pairing_reason(result));
  return answer;
}

constexpr ArgSpec pair_args[] = {{"ip", ArgType::String},     {"port", ArgType::U16},      {"kind", ArgType::String},
                                 {"secret", ArgType::String}, {"token", ArgType::String}, {"email", ArgType::String},
                                 {"foundIp", ArgType::String, true}, {"foundPort", ArgType::U16, true}};

constexpr CommandEntry entries[] = {
    {"start_pairing_service", start_pairing_service},
    {"stop_pairing_service", stop_pairing_service},
    {"get_pairing_status", get_pairing_status},
    {"poll_pairing_result", poll_pairing_result},
    {"scan_for_tv", scan_for_tv_command, scan_args},
    {"pair_with_tv", pair_with_tv_command, pair_args},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(pairing){pelio::entries};
