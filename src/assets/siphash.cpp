/*
 * Hashes a byte string with SipHash under two 64-bit key words. The four public functions only
 * pick round counts and output width for one template, which absorbs whole 8-byte words, then a
 * final word with the leftover bytes and the length, and folds the state into one or two output
 * words. All state is local to a call.
 */
#include "assets/siphash.h"

#include <bit>
#include <cstring>

namespace pelio {
namespace {

// Shifting in p[7] first and p[0] last puts p[0] in the low byte on any host; p needs 8 readable
// bytes.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
  std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

// C compression rounds per message word, D finalisation rounds per output word. The 128-bit
// mode marks v1 with 0xee at the start and after the first output word mixes in 0xdd.
template <int C, int D, bool Wide>
SipHash128 siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  if (Wide) s.v1 ^= 0xee;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t size = data.size();
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le64(bytes + i);
    s.v3 ^= m;
    s.rounds(C);
    s.v0 ^= m;
  }
  unsigned char tail[8] = {};
  std::memcpy(tail, bytes + whole, size - whole);
  // The tail has at most 7 bytes, so the top byte is free for the length modulo 256: of 13 bytes,
  // 8 go through the loop, 5 land here, and the top byte is 0x0d.
  const std::uint64_t last = load_le64(tail) | (static_cast<std::uint64_t>(size & 0xff) << 56);
  s.v3 ^= last;
  s.rounds(C);
  s.v0 ^= last;

  SipHash128 out;
  // Wide differs here and in v1 above, so the 64-bit hash is not the first half of the 128-bit
  // one.
  s.v2 ^= Wide ? 0xee : 0xff;
  s.rounds(D);
  out.h1 = s.fold();
  if (Wide) {
    s.v1 ^= 0xdd;
    s.rounds(D);
    out.h2 = s.fold();
  }
  return out;
}

}  // namespace

std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash<1, 3, false>(k0, k1, data).h1;
}
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash<1, 3, true>(k0, k1, data);
}
std::uint64_t siphash24_64(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash<2, 4, false>(k0, k1, data).h1;
}
SipHash128 siphash24_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash<2, 4, true>(k0, k1, data);
}

}  // namespace pelio
