#pragma once
// The public address as the lookups report it, and the one reader that turns the answer of any
// public IP-lookup service the client asks into it: JSONP of a time-check service, a Chinese
// text page, a bare address, and the JSON objects of echo and geolocation services.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pelio {

struct PublicAddressInfo {
  std::string ip;
  std::optional<std::string> country;       // display name; the lookups fill it from the database
  std::optional<std::string> country_code;  // "countryCode"
  std::optional<std::string> city;
  std::optional<std::string> isp;

  bool operator==(const PublicAddressInfo&) const = default;
};

// {"ip","country","countryCode","city","isp"}, absent values as null.
nlohmann::ordered_json public_address_json(const PublicAddressInfo& info);

// The record of one service's answer text, or none when the text is no answer this reader knows.
std::optional<PublicAddressInfo> parse_ip_response(std::string_view text);

// Field readers of the JSON answers; each needs an object whose "ip" is a string.
// geo: country, country_code, city, and isp from "connection" when that object has a string isp,
// else the object's own isp.
std::optional<PublicAddressInfo> parse_geo_fields(const nlohmann::json& value);
// org: "country" is both the country and the code; isp is "org".
std::optional<PublicAddressInfo> parse_org_fields(const nlohmann::json& value);

// The Chinese name of a country code from the lookups' name table (44 countries and regions),
// or the code in upper case when the table lacks it.
std::string country_name_zh(std::string_view code);

}  // namespace pelio
