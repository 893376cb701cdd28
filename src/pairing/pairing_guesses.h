#pragma once
// Wrong pairing codes counted per address. One address (an IPv6 /64 counts as one, since a host
// picks addresses from its /64 at will) gets a small budget of wrong codes; past it that address
// is refused while the server runs, and no other address is. The table is bounded: when it is
// full, the oldest entry that is not refused makes room, so a guesser filling it can neither grow
// it nor push out the addresses it already shut out. Only a wrong code makes an entry: an address
// that never posted one is never refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelio {

// Wrong codes one address may post before it is refused.
inline constexpr unsigned pairing_wrong_codes_per_address = 5;
// Addresses the table keeps at most.
inline constexpr std::size_t pairing_guess_table_size = 256;

// The address a peer's wrong codes count for: an IPv4 address as it is, an IPv4 address mapped
// into IPv6 as that IPv4 address, any other IPv6 address as its /64 ("2001:db8:1:2::/64"). A text
// that is no address stands for itself.
std::string pairing_guess_key(std::string_view peer);

class PairingGuessLedger {
 public:
  explicit PairingGuessLedger(std::size_t capacity = pairing_guess_table_size) : capacity_(capacity) {}

  // Whether `peer` spent its budget: its codes are no longer compared.
  bool refused(std::string_view peer) const;
  // Counts one wrong code from `peer`.
  void record_wrong(std::string_view peer);
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::string key;
    unsigned wrong = 0;
    std::uint64_t last = 0;  // order of the last wrong code
  };
  const Entry* find(const std::string& key) const;

  std::size_t capacity_;
  std::uint64_t clock_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace pelio
