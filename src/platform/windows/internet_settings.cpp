/*
 * Reduces a proxy setting text to one host and port. A per-protocol list is first cut down to a
 * single entry's address, which then goes through a strict URL-style reading and, if that refuses
 * it, a looser split at the last colon. Malformed text therefore still yields a result instead of
 * an error. The steps pass views into the caller's text, and only the returned host is a copy.
 */
#include "platform/windows/internet_settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

namespace pelio::platform::win {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, so bytes above 0x7F must arrive as unsigned
  // char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A port number: 1 to 5 digits, at most 65535.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  // Five digits cannot overflow the value, but 99999 still needs the range check. The end check
  // refuses trailing characters, as in "80a".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Characters a URL's host may not hold.
bool forbidden_in_host(char c) {
  // Without the cast, bytes above 0x7F could be negative where char is signed and count as control
  // characters.
  return static_cast<unsigned char>(c) <= 0x20 || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// "http://" + address as a URL: its host (lower case; an IPv6 address in brackets) and its port,
// 80 when it gives none; nothing when it is no valid URL.
std::optional<ProxyAddress> as_http_url(std::string_view address) {
  std::string_view authority = address.substr(0, address.find_first_of("/?#"));
  // Credentials are dropped up to the last "@": "user:pw@host:8080" leaves "host:8080".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      has_port = true;
    }
    for (const char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
    // A colon left in the host is refused here, so "a:b:80" fails and the caller's fallback splits
    // it into "a:b" and 80.
    if (std::any_of(host.begin(), host.end(), forbidden_in_host)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  ProxyAddress parsed{lower(host), 80};
  // A bare trailing colon, as in "proxy:", keeps port 80.
  if (has_port && !port.empty()) {
    const auto number = port_number(port);
    if (!number) return std::nullopt;
    parsed.port = *number;
  }
  return parsed;
}

}  // namespace

ProxyAddress parse_proxy_server(std::string_view text) {
  if (text.empty()) return {};
  std::string_view address = text;
  if (text.find('=') != std::string_view::npos) {
    std::vector<std::string_view> entries;
    for (std::string_view rest = text;;) {
      const auto semicolon = rest.find(';');
      entries.push_back(rest.substr(0, semicolon));
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
    // The loop above pushes at least one entry before it ends, so front() is valid even for a text
    // without ";".
    std::string_view chosen = entries.front();
    for (const auto entry : entries) {
      // Trimming and lowering serve the comparison only: in "https=a:1; HTTP=b:2" the second entry
      // is chosen, and its address is "b:2".
      if (lower(trim(entry)).starts_with("http=")) {
        chosen = entry;
        break;
      }
    }
    const auto first = chosen.find('=');
    address = first == std::string_view::npos ? std::string_view{} : chosen.substr(first + 1);
    address = address.substr(0, address.find('='));
  }
  if (auto url = as_http_url(address)) return *url;
  if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
    // Here the host keeps its case and spaces: "My Host:8080" gives "My Host" and 8080.
    if (const auto port = port_number(address.substr(colon + 1))) return {std::string(address.substr(0, colon)), *port};
  }
  return {std::string(address), 80};
}

}  // namespace pelio::platform::win
