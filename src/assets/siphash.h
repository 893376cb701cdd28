#pragma once
// SipHash with 64- and 128-bit output. The asset table is keyed with SipHash-1-3 in its 128-bit
// mode; SipHash-2-4 shares the code and differs only in its round counts.

#include <cstdint>
#include <string_view>

namespace pelio {

struct SipHash128 {
  std::uint64_t h1 = 0;  // the first output word
  std::uint64_t h2 = 0;  // the second output word
};

// k0 and k1 are the two 64-bit key words (the 16 key bytes read as two little-endian words).
std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::string_view data);
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data);
std::uint64_t siphash24_64(std::uint64_t k0, std::uint64_t k1, std::string_view data);
SipHash128 siphash24_128(std::uint64_t k0, std::uint64_t k1, std::string_view data);

}  // namespace pelio
