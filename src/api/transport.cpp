/*
 * Turns a method, endpoint, headers and optional JSON body into one HTTP exchange and gives back
 * the status with the parsed body. A failed exchange becomes an AppError through
 * map_transport_error; an answer that arrives must pass the UTF-8 check and then the JSON parser.
 * An HTTP error status with a JSON body therefore still counts as success here, and callers have
 * to check the status themselves.
 */
#include "api/transport.h"

#include "api/oss_init.h"
#include "utils/json_text.h"
#include "utils/log.h"
#include "utils/url.h"
#include "utils/utf8.h"

namespace pelio {

namespace {
constexpr std::string_view log_target = "pelio_lib::api::transport";
}

std::string api_request_url(const V2boardClient& client, std::string_view endpoint) {
  std::string relative = join_api_url(client.api_path, endpoint);
  // A path made only of slashes counts as empty.
  if (client.api_path.find_first_not_of('/') == std::string::npos) {
    // No API path: the endpoint goes straight below the base.
    relative = std::string(endpoint);
  }
  // Leading slashes go because the return line adds its own: with an empty path, "/user/info"
  // becomes "user/info" and the URL ends in one "/user/info".
  const auto first = relative.find_first_not_of('/');
  relative = first == std::string::npos ? std::string{} : relative.substr(first);
  return client.base_url + "/" + relative;
}

AppError map_transport_error(const HttpFailure& failure) {
  // Tested before connect, so a failure flagged as both is reported as a time-out.
  if (failure.kind == HttpFailureKind::Timeout || failure.timed_out) {
    log_warn(log_target, "[API] Request timeout: " + failure.text);
    return AppError::network_plain_a();
  }
  if (failure.connect) {
    log_warn(log_target, "[API] Connection error: " + failure.text);
    return AppError::http_request("无法连接到服务器");
  }
  log_warn(log_target, "[API] Request error: " + failure.text);
  return AppError::http_request(failure.text);
}

Result<ApiAnswer> send_api_request(const V2boardClient& client, std::string_view method, std::string_view endpoint,
                                   const HeaderList& headers, const std::optional<Json>& body) {
  std::uint16_t status = 0;
  return send_api_request(client, method, endpoint, headers, body, status);
}

Result<ApiAnswer> send_api_request(const V2boardClient& client, std::string_view method, std::string_view endpoint,
                                   const HeaderList& headers, const std::optional<Json>& body,
                                   std::uint16_t& status_seen) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = api_request_url(client, endpoint);
  request.headers = headers;
  request.same_origin_redirects = true;
  if (body) request.body = json_to_text(*body);
  auto reply = client.http.send(request);
  if (!reply) {
    if (reply.error().connect || reply.error().timed_out || reply.error().kind == HttpFailureKind::Timeout) {
      note_panel_unreachable();
    }
    return fail(map_transport_error(reply.error()));
  }
  // Set before the body is checked, so it survives a refused body; after a transport failure the
  // caller's value is left untouched.
  status_seen = static_cast<std::uint16_t>(reply->status);
  if (auto checked = check_utf8(reply->body); !checked) {
    return fail(AppError::config_data("Invalid UTF-8 response: " + checked.error().text()));
  }
  auto parsed = parse_json_strict(reply->body);
  if (!parsed) return fail(AppError::config_data("Invalid JSON response: " + parsed.error()));
  return ApiAnswer{static_cast<std::uint16_t>(reply->status), std::move(*parsed)};
}

}  // namespace pelio
