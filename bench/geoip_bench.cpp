// Country lookups on the shipped database (bin/geoip.metadb), beside a bare
// MMDB_lookup_string loop over the same addresses: the reader's own cost (parsing the text,
// the shared lock, decoding the record, upper-casing) on top of the tree walk.

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <maxminddb.h>

#include "geoip/geoip.h"

namespace pelio {
namespace {

// Times two ways of finding the same addresses in one database file, so that their difference is
// the reader's overhead. Both benchmarks take the path and the address list from function-local
// statics, built on first use and shared from then on. Each opens the database before its timed
// loop and skips with an error if that fails. One iteration is a pass over the whole list.
const std::filesystem::path& shipped() {
  static const std::filesystem::path path = std::filesystem::path(PELIO_BINARY_DIR) / "bin" / "geoip.metadb";
  return path;
}

// Addresses to look up (never contacted): mostly IPv4 spread over the whole space, some IPv6.
const std::vector<std::string>& addresses() {
  // The fixed seed gives both benchmarks, and repeated runs of one build, the same addresses.
  static const std::vector<std::string> list = [] {
    std::mt19937 random(42);
    std::vector<std::string> out;
    for (int i = 0; i < 4096; ++i) {
      const std::uint32_t v = random();
      // Every eighth entry is IPv6: 512 of the 4096.
      if (i % 8 == 7) {
        char text[64];
        auto part = [&](unsigned limit) { return static_cast<unsigned>(random() % limit); };
        // The first group stays within 2000 to 23ff: a draw of 0x2a gives "202a".
        std::snprintf(text, sizeof text, "2%03x:%x:%x::%x", part(0x400), part(0x10000), part(0x10000), part(0x10000));
        out.emplace_back(text);
      } else {
        out.push_back(std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." +
                      std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF));
      }
    }
    return out;
  }();
  return list;
}

void BM_LookupCountry(benchmark::State& state) {
  if (!std::filesystem::exists(shipped())) {
    state.SkipWithError("no shipped database: run scripts/setup.sh and build");
    return;
  }
  GeoipReader reader([] { return std::optional<std::filesystem::path>(shipped()); });
  // A failed open and a plain false both end in the skip.
  if (!reader.open_database().value_or(false)) {
    state.SkipWithError("cannot open the shipped database");
    return;
  }
  // Fetched before the loop, so building the list is not timed.
  const auto& list = addresses();
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& address : list) {
      auto code = reader.lookup_country(address);
      found += code.has_value();
      benchmark::DoNotOptimize(code);
    }
  }
  // One item is one lookup, not one pass.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
  // A share from 0 to 1 of lookups that gave a country code.
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations() * list.size());
}
BENCHMARK(BM_LookupCountry);

void BM_BareMmdbLookupString(benchmark::State& state) {
  MMDB_s db;
  // The existence test comes first, so a missing file never reaches MMDB_open. From here on, db is
  // open and needs the MMDB_close after the loop.
  if (!std::filesystem::exists(shipped()) || MMDB_open(shipped().c_str(), MMDB_MODE_MMAP, &db) != MMDB_SUCCESS) {
    state.SkipWithError("no shipped database: run scripts/setup.sh and build");
    return;
  }
  const auto& list = addresses();
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& address : list) {
      int gai_error = 0;
      int mmdb_error = 0;
      MMDB_lookup_result_s result = MMDB_lookup_string(&db, address.c_str(), &gai_error, &mmdb_error);
      // Counts a matching entry even if it holds no country, so this share can differ from the
      // reader's.
      found += result.found_entry;
      benchmark::DoNotOptimize(result);
    }
  }
  MMDB_close(&db);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations() * list.size());
}
BENCHMARK(BM_BareMmdbLookupString);

}  // namespace
}  // namespace pelio
