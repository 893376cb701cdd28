// Shared by the api tests: the key and nonce the sealed configuration is made with in tests, and
// a JSON reader for texts the test itself wrote.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/json_strict.h"

namespace pelio::test {

inline const std::string seal_key = "0123456789abcdef0123456789ABCDEF";
inline const std::string seal_nonce = "nonce-12byte";

inline Json parse(std::string_view text) { return parse_json_strict(text).value(); }

}  // namespace pelio::test
