#pragma once
// The account panel's guest configuration (what registration requires, the panel's description
// and links), served to anybody inside the panel's {"data": ...} envelope.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_client.h"
#include "utils/app_error.h"
#include "utils/json_strict.h"

namespace pelio {

struct V2bConfig {
  std::int64_t is_email_verify = 0;
  std::int64_t is_invite_force = 0;
  std::vector<std::string> email_whitelist_suffix;
  std::int64_t is_recaptcha = 0;
  std::optional<std::string> recaptcha_site_key;
  std::optional<std::string> app_description;
  std::optional<std::string> app_url;
  std::optional<std::string> logo;
  bool operator==(const V2bConfig&) const = default;
};

// Reads the record from a parsed value (a key the answer repeated counts once, with its last
// value); the reader's error text on refusal.
TextResult<V2bConfig> read_v2b_config(const Json& value);

// An answer body whose "data" member holds a readable V2bConfig; none for anything else.
std::optional<V2bConfig> parse_v2b_envelope(std::string_view body);

// GET base (trailing "/" removed) + "/" + api_path + guest_config_path through `client`, within
// 5 s. E4003 for a failed request, a status outside 200-299 ("HTTP error: 404 Not Found") or a
// body that is no JSON; E5001 "Failed to parse V2bConfig: ..." for a record that does not read.
// The "data" member is read when the body has one, else the whole body.
Result<V2bConfig> fetch_v2b_config_direct(const HttpClient& client, std::string_view base, std::string_view api_path);

}  // namespace pelio
