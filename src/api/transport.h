#pragma once
// One account-panel request: the body written as compact JSON, the URL built from the active
// backend (base, API path and endpoint joined by single "/"), sent over the call's HTTP client,
// the whole answer read and parsed as JSON. The status is returned, not judged
// (check_api_status in api/v2board.h does that).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http_client.h"
#include "utils/app_error.h"
#include "utils/json_strict.h"

namespace pelio {

// The client of one account call: built anew for every call and dropped at its end.
struct V2boardClient {
  std::string base_url;  // best_api without trailing "/"
  HttpClient http;       // domain-masked, with the call's time-out and the panel user agent
  std::string api_base;  // best_api exactly as the active backend holds it
  std::string api_path;
};

struct ApiAnswer {
  std::uint16_t status = 0;
  Json body;
};

// The request URL of `endpoint` (which may carry a query).
std::string api_request_url(const V2boardClient& client, std::string_view endpoint);

// E5001 for an answer that is not UTF-8 ("Invalid UTF-8 response: ...") or not JSON ("Invalid
// JSON response: ...", an empty body included); transport failures through map_transport_error.
Result<ApiAnswer> send_api_request(const V2boardClient& client, std::string_view method, std::string_view endpoint,
                                   const HeaderList& headers, const std::optional<Json>& body);
// As above; `status_seen` receives the status of every answer that arrived, also of one whose
// body was refused (a route the panel does not have answers 404 with an HTML page).
Result<ApiAnswer> send_api_request(const V2boardClient& client, std::string_view method, std::string_view endpoint,
                                   const HeaderList& headers, const std::optional<Json>& body,
                                   std::uint16_t& status_seen);

// A time-out is E4006 ("[API] Request timeout: ..."), a failure to connect E4003 carrying
// "无法连接到服务器" ("[API] Connection error: ..."), anything else E4003 carrying the client's
// text ("[API] Request error: ..."); each with one WARN line.
AppError map_transport_error(const HttpFailure& failure);

}  // namespace pelio
