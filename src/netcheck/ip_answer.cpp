/*
 * Turns the answer text of an IP-lookup service into one PublicAddressInfo, choosing a reader by
 * the shape of the text. parse_ip_response tries the JSONP wrapper first, then JSON, and treats
 * what is not JSON as plain text. JSON objects go on to parse_object, which picks the field reader
 * by the keys it finds. Text that fits no reader gives nothing, and malformed JSON raises no
 * exception. Apart from that, public_address_json writes a record for the page and country_name_zh
 * names a country code.
 */
#include "netcheck/ip_answer.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "country/country_table.h"
#include "text/unicode.h"
#include "utils/ip_address.h"

namespace pelio {
namespace {

using nlohmann::json;

// A field of another type counts as absent: a number or null under the key gives nothing and is
// not converted to text.
std::optional<std::string> string_field(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

PublicAddressInfo address_only(std::string ip) { return PublicAddressInfo{std::move(ip), {}, {}, {}, {}}; }

// The time-check service wraps its object in a call: QZOutputJson={...};
std::optional<PublicAddressInfo> parse_jsonp(std::string_view text) {
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
  // With exceptions switched off, a failed parse gives a discarded value, which the object test
  // below also turns away.
  const json value = json::parse(text.substr(open, close - open + 1), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto ip = string_field(value, "ip");
  if (!ip) return std::nullopt;
  return address_only(std::move(*ip));
}

// A page of text: "当前 IP：203.0.113.7  来自于：..." or the bare address.
std::optional<PublicAddressInfo> parse_text(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.find("当前 IP") != std::string_view::npos) {
    const auto words = text::split_white_space(trimmed);
    const auto word = std::find_if(words.begin(), words.end(), [](std::string_view w) { return w.contains('.'); });
    if (word == words.end()) return std::nullopt;
    std::string_view candidate = *word;
    while (!candidate.empty() && candidate.back() != '.' && (candidate.back() < '0' || candidate.back() > '9')) {
      candidate.remove_suffix(1);
    }
    if (!is_ip_address(candidate)) return std::nullopt;
    return address_only(std::string(candidate));
  }
  // Without the page's label the whole trimmed text must be an address, so an HTML error page
  // gives nothing.
  if (!is_ip_address(trimmed)) return std::nullopt;
  return address_only(std::string(trimmed));
}

// The order of the tests decides which reader wins when an object has keys of several shapes. An
// "origin" that does not begin with an address does not end the search; the later shapes are still
// tried.
std::optional<PublicAddressInfo> parse_object(const json& object) {
  if (auto origin = string_field(object, "origin")) {
    // An echo service lists the addresses the request passed through; the first is ours.
    const std::string_view first = std::string_view(*origin).substr(0, origin->find(','));
    const std::string_view trimmed = text::trim_white_space(first);
    if (is_ip_address(trimmed)) return address_only(std::string(trimmed));
  }
  // In this shape the address is under "query" and the code under "countryCode", where the geo
  // reader expects "ip" and "country_code". A "query" that is not a string ends the reading, even
  // if an "ip" is present.
  if (const auto query = object.find("query"); query != object.end()) {
    if (!query->is_string()) return std::nullopt;
    return PublicAddressInfo{query->get<std::string>(), string_field(object, "country"),
                             string_field(object, "countryCode"), string_field(object, "city"),
                             string_field(object, "isp")};
  }
  // Tested before "org" so that an object with both keys is read as geo and its provider can come
  // from "connection". Objects with neither key also go to the geo reader.
  if (object.contains("connection")) return parse_geo_fields(object);
  if (object.contains("org")) return parse_org_fields(object);
  return parse_geo_fields(object);
}

// The 44 countries and regions the lookups name in Chinese; the names are the country table's.
constexpr std::array<std::string_view, 44> kNamedCodes{
    "CN", "HK", "TW", "MO", "US", "JP", "KR", "SG", "GB", "DE", "FR", "NL", "RU", "CA", "AU",
    "IN", "BR", "IT", "ES", "CH", "SE", "NO", "FI", "DK", "PL", "AT", "BE", "IE", "PT", "CZ",
    "GR", "TR", "UA", "PH", "TH", "VN", "MY", "ID", "NZ", "ZA", "AE", "IL", "MX", "AR"};

}  // namespace

// Every key is written even when its value is absent, and the ordered type keeps them in the order
// of assignment.
nlohmann::ordered_json public_address_json(const PublicAddressInfo& info) {
  auto optional = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ip"] = info.ip;
  out["country"] = optional(info.country);
  out["countryCode"] = optional(info.country_code);
  out["city"] = optional(info.city);
  out["isp"] = optional(info.isp);
  return out;
}

// The wrapper is looked for first because the wrapped text is not valid JSON and would otherwise
// end up in parse_text.
std::optional<PublicAddressInfo> parse_ip_response(std::string_view text) {
  if (text.find("QZOutputJson") != std::string_view::npos) return parse_jsonp(text);
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return parse_text(text);
  if (!value.is_object()) return std::nullopt;
  return parse_object(value);
}

std::optional<PublicAddressInfo> parse_geo_fields(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto ip = string_field(value, "ip");
  if (!ip) return std::nullopt;
  std::optional<std::string> isp;
  if (const auto connection = value.find("connection"); connection != value.end() && connection->is_object()) {
    isp = string_field(*connection, "isp");
  }
  // Reached without a provider when "connection" is missing, is no object or has no string "isp".
  if (!isp) isp = string_field(value, "isp");
  return PublicAddressInfo{std::move(*ip), string_field(value, "country"), string_field(value, "country_code"),
                           string_field(value, "city"), std::move(isp)};
}

std::optional<PublicAddressInfo> parse_org_fields(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto ip = string_field(value, "ip");
  if (!ip) return std::nullopt;
  // This shape has a single country field, so it is copied into both places: "US" becomes the
  // country as well as the code.
  auto country = string_field(value, "country");
  return PublicAddressInfo{std::move(*ip), country, country, string_field(value, "city"), string_field(value, "org")};
}

// The code is matched in upper case, so "us" finds the entry for "US". A code outside kNamedCodes
// comes back in upper case even if the country table has a name for it: "bg" gives "BG". An empty
// code gives an empty text.
std::string country_name_zh(std::string_view code) {
  std::string upper = text::to_upper(code);
  if (upper.size() == 2 && std::find(kNamedCodes.begin(), kNamedCodes.end(), upper) != kNamedCodes.end()) {
    for (const auto& entry : country_table()) {
      if (entry.code == upper) return std::string(entry.name);
    }
  }
  return upper;
}

}  // namespace pelio
