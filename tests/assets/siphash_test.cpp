// SipHash against independent implementations: libsodium's SipHash-2-4 (64- and 128-bit output)
// and CPython's string hash, which is SipHash-1-3 with 64-bit output.

#include <bit>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "assets/siphash.h"

namespace pelio {
namespace {

// libsodium takes the key and gives the hash as bytes; the words are their little-endian reading.
static_assert(std::endian::native == std::endian::little);
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

class SipHashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(SipHashTest, SipHash24MatchesLibsodiumForEveryTailLength) {
  std::mt19937_64 random(7);
  for (std::size_t length = 0; length <= 70; ++length) {
    for (int round = 0; round < 4; ++round) {
      unsigned char key[16];
      for (auto& b : key) b = static_cast<unsigned char>(random());
      std::string data(length, '\0');
      for (auto& c : data) c = static_cast<char>(random());
      const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
      const std::uint64_t k0 = load_le64(key), k1 = load_le64(key + 8);

      unsigned char narrow[crypto_shorthash_siphash24_BYTES];
      crypto_shorthash_siphash24(narrow, bytes, data.size(), key);
      EXPECT_EQ(siphash24_64(k0, k1, data), load_le64(narrow)) << "length " << length;

      unsigned char wide[crypto_shorthash_siphashx24_BYTES];
      crypto_shorthash_siphashx24(wide, bytes, data.size(), key);
      const SipHash128 h = siphash24_128(k0, k1, data);
      EXPECT_EQ(h.h1, load_le64(wide)) << "length " << length;
      EXPECT_EQ(h.h2, load_le64(wide + 8)) << "length " << length;
    }
  }
}

TEST_F(SipHashTest, SipHash13MatchesCPythonStringHash) {
  // hash(text.encode()) of CPython 3.11 (sys.hash_info.algorithm == "siphash13") run with
  // PYTHONHASHSEED=0, which keys SipHash-1-3 with two zero words.
  struct Vector {
    const char* text;
    std::uint64_t hash;
  };
  const Vector vectors[] = {
      {"a", 4644417185603328019ULL},
      {"abcdefg", 7904145750247929094ULL},
      {"abcdefgh", 4574395652268504554ULL},
      {"/index.html", 4615160932286198282ULL},
      {"/flags/de.svg", 8703909552621993231ULL},
      {"The quick brown fox jumps over the lazy dog", 10229494255719302430ULL},
  };
  for (const auto& v : vectors) EXPECT_EQ(siphash13_64(0, 0, v.text), v.hash) << v.text;
}

}  // namespace
}  // namespace pelio
