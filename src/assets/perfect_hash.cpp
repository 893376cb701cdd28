/*
 * Builds and evaluates a hash-and-displace layout in which every key gets its own slot.
 * build_perfect_hash draws hash keys from a fixed sequence and hands each to try_layout, which
 * groups keys into buckets and searches one displacement pair per bucket. Building and lookup
 * share hash_asset_key and asset_key_slot, so changing either invalidates tables laid out before.
 */
#include "assets/perfect_hash.h"

#include <algorithm>

#include "assets/siphash.h"

namespace pelio {
namespace {

constexpr std::size_t keys_per_bucket = 5;
constexpr int max_hash_keys = 64;  // the search almost always succeeds with the first one

// splitmix64: spreads the attempt number into a hash key.
std::uint64_t next_hash_key(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::optional<PerfectHashLayout> try_layout(std::span<const std::string> keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  // Rounded up, so 11 keys give (11 + 4) / 5 = 3 buckets and a single key still gets one.
  const std::size_t bucket_count = (n + keys_per_bucket - 1) / keys_per_bucket;
  std::vector<KeyHashes> hashes;
  hashes.reserve(n);
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) {
    hashes.push_back(hash_asset_key(keys[i], hash_key));
    // Must pick the bucket the way asset_key_slot picks a pair, by g modulo the number of pairs.
    buckets[hashes.back().g % bucket_count].push_back(i);
  }
  // The fullest buckets are placed first, while most slots are still free.
  std::vector<std::size_t> order(bucket_count);
  for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  constexpr std::size_t empty = static_cast<std::size_t>(-1);
  PerfectHashLayout layout;
  layout.hash_key = hash_key;
  layout.displacements.assign(bucket_count, Displacement{0, 0});
  layout.slot_keys.assign(n, empty);
  // Which bucket attempt last claimed a slot: lets a failed attempt be undone without clearing.
  std::vector<std::uint64_t> claimed_by(n, 0);
  std::uint64_t attempt = 0;
  std::vector<std::uint32_t> slots;
  const auto slot_count = static_cast<std::uint32_t>(n);
  for (std::size_t b : order) {
    const auto& members = buckets[b];
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < slot_count && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < slot_count && !placed; ++d2) {
        ++attempt;
        slots.clear();
        bool fits = true;
        for (std::size_t key : members) {
          const Displacement pair{d1, d2};
          // With a single pair, g modulo 1 is 0, so the slot is computed for exactly the candidate
          // pair.
          const std::uint32_t slot = asset_key_slot(hashes[key], std::span(&pair, 1), slot_count);
          // The slot is taken by an earlier bucket, or by another key of this same bucket in this
          // attempt. Attempts count from 1, so the initial 0 never matches.
          if (layout.slot_keys[slot] != empty || claimed_by[slot] == attempt) {
            fits = false;
            break;
          }
          claimed_by[slot] = attempt;
          slots.push_back(slot);
        }
        if (!fits) continue;
        for (std::size_t k = 0; k < members.size(); ++k) layout.slot_keys[slots[k]] = members[k];
        layout.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

}  // namespace

KeyHashes hash_asset_key(std::string_view key, std::uint64_t hash_key) {
  const SipHash128 h = siphash13_128(0, hash_key, key);
  return KeyHashes{static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                   static_cast<std::uint32_t>(h.h2)};
}

std::uint32_t asset_key_slot(const KeyHashes& hashes, std::span<const Displacement> displacements,
                             std::uint32_t slot_count) {
  const Displacement& d = displacements[hashes.g % displacements.size()];
  // Unsigned arithmetic wraps at 32 bits before the modulo, alike in build and lookup.
  return (d[1] + hashes.f1 * d[0] + hashes.f2) % slot_count;
}

std::optional<PerfectHashLayout> build_perfect_hash(std::span<const std::string> keys) {
  // Slots are 32-bit numbers, which limits the key count.
  if (keys.empty() || keys.size() > 0xffffffffULL) return std::nullopt;
  std::uint64_t seed = 0x70656c696f617373ULL;
  for (int i = 0; i < max_hash_keys; ++i) {
    // Two equal keys collide under every pair, so duplicates exhaust all 64 hash keys and end in
    // nothing.
    if (auto layout = try_layout(keys, next_hash_key(seed))) return layout;
  }
  return std::nullopt;
}

}  // namespace pelio
