/*
 * Encodes and decodes Base64 with the standard alphabet and "=" padding. Encoding works on groups
 * of three bytes. Decoding is strict: it handles the full quads in one loop, collects the last
 * group separately, and accepts it only with complete padding and zero spare bits. Errors are
 * texts that name the faulty byte by its decimal value and its offset in the input.
 */
#include "utils/base64.h"

#include <array>
#include <cstdint>

namespace pelio {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;
constexpr unsigned char pad = '=';

// Inverts the alphabet at compile time: a symbol's byte gives its 6-bit value, and other bytes,
// "=" among them, give the invalid mark, which lies outside 0 to 63.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = invalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}
constexpr auto decode_table = make_decode_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{data[i]} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two bytes are 16 bits; the third symbol carries the last 4 of them and two zero bits, which
    // the decoder insists on.
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// The order of the checks decides which fault is reported when a text has several, so it is
// fixed: a stray last byte of a 4n+1 text first, then every full quad but the last, then the
// last (possibly padded) group, then its length, padding and spare bits.
TextResult<std::string> base64_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;

  // For "QUJD!" this reports symbol 33 at offset 4. With a valid symbol as the fifth character,
  // decoding goes on and ends in the length error below.
  if (rem == 1) {
    const unsigned char last = in[len - 1];
    if (last != pad && decode_table[last] == invalid) return std::unexpected(invalid_symbol(len - 1, last));
  }

  // Every complete quad except the last one: the last may carry padding.
  std::size_t body = len - rem;
  // A text of 8 characters leaves the last 4 for the tail loop; one of 6 has body 4 and a tail of
  // 2.
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  std::string out;
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t q = 0; q < body; q += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t v = decode_table[in[q + k]];
      if (v == invalid) return std::unexpected(invalid_symbol(q + k, in[q + k]));
      n = (n << 6) | v;
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }

  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t morsel_count = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    const unsigned char b = in[body + k];
    if (b == pad) {
      // "=" can only follow two or three symbols of a group.
      if (k < 2) return std::unexpected(invalid_symbol(body + k, b));
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // A symbol after "=": report the first "=".
    if (padding > 0) return std::unexpected(invalid_symbol(body + first_padding, pad));
    last_symbol = b;
    const std::uint8_t v = decode_table[b];
    if (v == invalid) return std::unexpected(invalid_symbol(body + k, b));
    morsels[morsel_count++] = v;
  }

  // Empty input passes and decodes to an empty string. One leftover symbol holds just 6 bits, too
  // few for a byte.
  if (len > 0 && morsel_count < 2) return std::unexpected("Invalid input length: " + std::to_string(body + morsel_count));
  // Missing padding is refused: "QQ" counts 2 and fails, "QQ==" counts 4 and passes.
  if ((padding + morsel_count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  // Two symbols yield 1 byte, three yield 2 and four yield 3.
  const std::size_t tail_bytes = morsel_count * 6 / 8;
  // The symbols are packed from the top bit down, so the decoded bytes start at bit 31 and unused
  // bits lie below them.
  const std::uint32_t tail = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                             (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Covers the bits below the decoded bytes. "QQ==" packs to 0x41000000 and gives "A"; "QR=="
  // packs to 0x41100000, whose spare bits are not zero, so symbol 82 at offset 1 is refused. This
  // leaves one accepted spelling for each byte string.
  const std::uint32_t spare_mask = tail_bytes == 0 ? ~0u : (~0u >> (tail_bytes * 8));
  if ((tail & spare_mask) != 0) {
    return std::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                           std::to_string(body + morsel_count - 1) + ".");
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) out += static_cast<char>((tail >> (24 - 8 * k)) & 0xFF);
  return out;
}

}  // namespace pelio
