#pragma once
// The hash-and-displace scheme of the asset table. A key's SipHash-1-3 (128-bit, keyed with 0
// and the table's hash key) picks a displacement pair; the pair and the hash give the key's slot.
// The build searches a hash key and pairs under which every key lands in a slot of its own, so
// a lookup is one hash and one comparison.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelio {

using Displacement = std::array<std::uint32_t, 2>;

struct KeyHashes {
  std::uint32_t g = 0;   // picks the displacement pair
  std::uint32_t f1 = 0;  // multiplied by the pair's first number
  std::uint32_t f2 = 0;  // added with the pair's second number
};

KeyHashes hash_asset_key(std::string_view key, std::uint64_t hash_key);

// The slot of a key among `slot_count` slots (both counts non-zero).
std::uint32_t asset_key_slot(const KeyHashes& hashes, std::span<const Displacement> displacements,
                             std::uint32_t slot_count);

struct PerfectHashLayout {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;  // one pair for every five keys on average
  std::vector<std::size_t> slot_keys;       // slot -> index of the key placed there
};

// Places every key (distinct, at least one) in a slot of its own. The search starts from a fixed
// seed, so the same keys always give the same layout; nothing when no layout was found.
std::optional<PerfectHashLayout> build_perfect_hash(std::span<const std::string> keys);

}  // namespace pelio
