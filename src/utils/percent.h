#pragma once
// Percent-encoding of text that goes into one URL path segment or query value: only the
// unreserved characters pass unchanged, so "/", "?", "&", "=", "%" and every non-ASCII byte
// can never change which endpoint or parameter a name reaches.

#include <string>
#include <string_view>

namespace pelio {

// Every byte of `text` except A-Z a-z 0-9 - . _ ~ becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);
// The same, appended to `out` (a request built in a buffer that is reused needs no new text).
void append_percent_encoded(std::string& out, std::string_view text);

}  // namespace pelio
