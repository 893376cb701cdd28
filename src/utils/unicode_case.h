#pragma once
// Full Unicode lower-casing of UTF-8 text (the default case mapping, context-free except for
// the final sigma), for comparisons that must ignore letter case beyond ASCII: the Kelvin sign
// lower-cases to "k", "İ" to "i" and a combining dot.

#include <string>
#include <string_view>

namespace pelio {

// Bytes that are not valid UTF-8 come out as U+FFFD.
std::string to_lower_unicode(std::string_view utf8);

}  // namespace pelio
