#pragma once
// Small byte helpers shared by the file formats: hex text of build-setting keys and the
// repeating-key XOR that several stored formats use to obscure their bytes.

#include <string>
#include <string_view>

#include "utils/app_error.h"

namespace pelio {

// Lower-case hex of the bytes.
std::string hex_encode(std::string_view bytes);

// Hex text (either case, no separators, even length) to bytes.
TextResult<std::string> hex_decode(std::string_view hex);

// out[i] = data[i] XOR key[i mod key.size()], the index starting at 0. An empty key leaves the
// data unchanged.
std::string xor_with_key(std::string_view data, std::string_view key);

}  // namespace pelio
