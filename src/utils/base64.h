#pragma once
// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding), strict on decode: every file format
// and protocol of the client that carries Base64 wants the canonical form only.

#include <string>
#include <string_view>

#include "utils/app_error.h"

namespace pelio {

// Canonical encoding with padding and no line breaks.
std::string base64_encode(std::string_view bytes);

// Decodes canonical Base64 only: padding present and exact, no white space or line breaks, the
// unused low bits of the last symbol zero. The error texts are the ones the client reports
// after its own prefixes:
//   "Invalid symbol {byte}, offset {index}."      a byte outside the alphabet, or "=" too early
//   "Invalid input length: {n}"                    a length no encoder produces
//   "Invalid last symbol {byte}, offset {index}."  the last symbol carries non-zero spare bits
//   "Invalid padding"                              "=" fill missing, short or too long
TextResult<std::string> base64_decode(std::string_view text);

}  // namespace pelio
