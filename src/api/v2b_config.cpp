/*
 * Fetches the panel's guest configuration and turns its JSON into a V2bConfig. Both ways in end in
 * read_v2b_config: parse_v2b_envelope takes a body already at hand and drops the reason of a
 * failure, while fetch_v2b_config_direct makes the request itself, logs what went wrong and
 * returns a typed error. They differ on a body without "data": the first refuses it, the second
 * reads the whole body as the record.
 */
#include "api/v2b_config.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/hidden_settings.h"
#include "api/lenient.h"
#include "api/oss.h"
#include "utils/http_reason.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view kTarget = "pelio_lib::api::v2b_config";

// The panel is other software: its text is parsed leniently (a repeated key keeps its last
// value), then read field by field.
std::optional<Json> parse_lenient(std::string_view body) {
  // Json::parse throws on malformed text, an empty body included; the catch turns that into none,
  // so the caller needs no handler.
  try {
    return Json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string body_prefix(std::string_view body) {
  // The first 200 characters, not bytes: never cut inside a character.
  std::size_t i = 0;
  // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so 200 two-byte
  // characters give a 400-byte prefix. A shorter body comes back whole.
  for (int count = 0; i < body.size() && count < 200; ++count) {
    ++i;
    while (i < body.size() && (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(body.substr(0, i));
}

std::string content_type_text(const std::optional<std::string>& content_type) {
  return content_type ? "Some(\"" + *content_type + "\")" : "None";
}

}  // namespace

TextResult<V2bConfig> read_v2b_config(const Json& value) {
  V2bConfig config;
  const JsonField fields[] = {
      {"is_email_verify", {}, false, lenient_i64_into(config.is_email_verify)},
      {"is_invite_force", {}, false, lenient_i64_into(config.is_invite_force)},
      {"email_whitelist_suffix", {}, false, lenient_string_list_into(config.email_whitelist_suffix)},
      {"is_recaptcha", {}, false, lenient_i64_into(config.is_recaptcha)},
      {"recaptcha_site_key", {}, false, json_into(config.recaptcha_site_key)},
      {"app_description", {}, false, json_into(config.app_description)},
      {"app_url", {}, false, json_into(config.app_url)},
      {"logo", {}, false, json_into(config.logo)},
  };
  // The readers in `fields` write straight into `config`, so a refusal may come after some members
  // are filled; returning the error drops that half-read record.
  if (auto read = read_json_record(JsonNode(value), "struct V2bConfig", fields); !read) {
    return std::unexpected(read.error());
  }
  return config;
}

std::optional<V2bConfig> parse_v2b_envelope(std::string_view body) {
  const auto value = parse_lenient(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto data = value->find("data");
  if (data == value->end()) return std::nullopt;
  auto config = read_v2b_config(*data);
  if (!config) return std::nullopt;
  return std::move(*config);
}

Result<V2bConfig> fetch_v2b_config_direct(const HttpClient& client, std::string_view base, std::string_view api_path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // A base "b//" and a path "p" give "b/p" and then the guest path, with no separator added
  // between those two.
  const std::string url = std::string(base) + "/" + std::string(api_path) + guest_config_path();
  log_debug(kTarget, "Fetching V2bConfig from: " + mask_url_for_log(url));

  auto answer = client.get(url, RequestLimits{std::chrono::steady_clock::now() + std::chrono::seconds(5), nullptr});
  if (!answer) return fail(AppError::http_request(answer.error().text));
  const auto& body = answer->body;
  if (!answer->success()) {
    const std::string status = http_status_text(answer->status);
    log_warn(kTarget, "[V2bConfig] HTTP error: " + status + ", content-type=" + content_type_text(answer->content_type) +
                          ", body_prefix=" + body_prefix(body));
    return fail(AppError::http_request("HTTP error: " + status));
  }
  Json value;
  try {
    value = Json::parse(body);
  } catch (const nlohmann::json::exception& error) {
    log_warn(kTarget, std::string("[V2bConfig] JSON parse failed: ") + error.what() +
                          ", content-type=" + content_type_text(answer->content_type) + ", body_prefix=" + body_prefix(body));
    return fail(AppError::http_request(error.what()));
  }
  const Json* chosen = &value;
  if (value.is_object()) {
    // A "data" member is chosen even when it is null or no object; the whole body serves only when
    // the key is absent. `chosen` may point into `value`, which must stay alive and unchanged
    // until the record is read.
    if (const auto data = value.find("data"); data != value.end()) chosen = &*data;
  }
  auto config = read_v2b_config(*chosen);
  if (!config) {
    // The kind describes the chosen part, the keys the outer body: a refused {"data":[],"code":1}
    // logs data_type=array and body_keys=Some(["code", "data"]).
    const char* kind = chosen->is_object() ? "object" : chosen->is_array() ? "array" : "other";
    std::string keys = "None";
    if (value.is_object()) {
      std::vector<std::string> names;
      for (const auto& [key, member] : value.items()) names.push_back(key);
      std::sort(names.begin(), names.end());
      keys = "Some([";
      for (std::size_t i = 0; i < names.size(); ++i) keys += (i > 0 ? ", \"" : "\"") + names[i] + "\"";
      keys += "])";
    }
    log_warn(kTarget, "[V2bConfig] Parse failed: " + config.error() + ", data_type=" + kind + ", body_keys=" + keys);
    return fail(AppError::config_data("Failed to parse V2bConfig: " + config.error()));
  }
  return std::move(*config);
}

}  // namespace pelio
