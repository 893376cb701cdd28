/*
 * Turns a proxy setting into a text record and back, and compares such a record with the desktop's
 * current setting before switching a leftover proxy off. The outcome starts as Failed and each
 * decided branch overwrites that, so a return after an error only has to fill in the error text.
 */
#include "platform/left_system_proxy.h"

#include <charconv>

namespace pelio::platform {

std::string proxy_record_text(const OsProxySetting& setting) {
  return setting.host + ":" + std::to_string(setting.port) + "|" + setting.bypass;
}

std::optional<OsProxySetting> parse_proxy_record(std::string_view text) {
  const auto bar = text.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, bar);
  // The last colon splits off the port, so a host with colons survives: "::1:8080" gives host
  // "::1" and port 8080.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view digits = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops at the first non-digit, so the end check is what turns away "80x". The range
  // check must come before the narrowing to 16 bits, where 65536 would become 0.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || port > 65535) {
    return std::nullopt;
  }
  OsProxySetting setting;
  setting.enable = true;
  setting.host = std::string(address.substr(0, colon));
  setting.port = static_cast<std::uint16_t>(port);
  setting.bypass = std::string(text.substr(bar + 1));
  return setting;
}

LeftProxyOutcome switch_off_left_proxy(SystemProxy& proxy, const OsProxySetting& recorded) {
  LeftProxyOutcome outcome;
  auto current = proxy.read();
  if (!current) {
    outcome.error = current.error();
    return outcome;
  }
  outcome.found = *current;
  if (!current->enable) {
    outcome.kind = LeftProxyOutcome::Kind::AlreadyOff;
    return outcome;
  }
  // Every part the client wrote, the bypass list too: one the user edited is the user's now.
  if (current->host != recorded.host || current->port != recorded.port || current->bypass != recorded.bypass) {
    outcome.kind = LeftProxyOutcome::Kind::ChangedSince;
    return outcome;
  }
  if (auto off = proxy.apply(OsProxySetting{}); !off) {
    outcome.error = off.error();
    return outcome;
  }
  outcome.kind = LeftProxyOutcome::Kind::SwitchedOff;
  return outcome;
}

}  // namespace pelio::platform
