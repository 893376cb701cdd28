#pragma once
// Standard reason phrases of HTTP status codes, for the places that show a status as
// "404 Not Found".

#include <string>
#include <string_view>

namespace pelio {

// The standard reason phrase of `status`, or "<unknown status code>" when it has none.
std::string_view http_reason_phrase(int status);

// The status as its three-digit number, a space and its reason phrase: "404 Not Found",
// "599 <unknown status code>".
std::string http_status_text(int status);

}  // namespace pelio
