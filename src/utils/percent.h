#pragma once
// Percent-encoding of text that goes into one URL path segment or query value: only the
// unreserved characters pass unchanged, so "/", "?", "&", "=", "%" and every non-ASCII byte
// can never change which endpoint or parameter a name reaches.

#include <string>
#include <string_view>

namespace pelio {

// Every byte of `text` except A-Z a-z 0-9 - . _ ~ becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

}  // namespace pelio
