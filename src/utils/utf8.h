#pragma once
// UTF-8 checks with the texts the client reports, and the lossy conversion used wherever bytes
// from outside are read "as UTF-8 with invalid sequences replaced".

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/app_error.h"

namespace pelio {

struct Utf8Error {
  std::size_t valid_up_to = 0;  // bytes before the fault are valid UTF-8
  std::size_t error_len = 0;    // 1-3: length of the invalid sequence; 0: the input ends inside a sequence
  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}"
  std::string text() const;
};

// Strict check; on failure the first fault.
std::expected<void, Utf8Error> check_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every invalid sequence (as check_utf8 measures it) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pelio
