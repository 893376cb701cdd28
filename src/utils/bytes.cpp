/*
 * Converts bytes to hex text and back and XORs data with a repeating key; the functions share no
 * state.
 */
#include "utils/bytes.h"

namespace pelio {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The unsigned loop variable keeps the index within 0 to 15 even for bytes from 0x80 up.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TextResult<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // The high digit is reported first: "zz" fails at position 0, "0z" at position 1.
      const std::size_t at = hi < 0 ? i : i + 1;
      return std::unexpected("Invalid character '" + std::string(1, hex[at]) + "' at position " + std::to_string(at));
    }
    // '4' and 'f' give (4 << 4) | 15 = 79, the byte 0x4f.
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string xor_with_key(std::string_view data, std::string_view key) {
  std::string out(data);
  // Must come before the loop, where i % 0 would be undefined.
  if (key.empty()) return out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
  return out;
}

}  // namespace pelio
