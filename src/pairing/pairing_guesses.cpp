#include "pairing/pairing_guesses.h"

#include <algorithm>

#include "utils/ip_address.h"

namespace pelio {

std::string pairing_guess_key(std::string_view peer) {
  const auto address = parse_ip_address(peer);
  if (!address) return std::string(peer);
  if (address->is_v4()) return address->to_v4().to_string();
  const auto v6 = address->to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

const PairingGuessLedger::Entry* PairingGuessLedger::find(const std::string& key) const {
  const auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& each) { return each.key == key; });
  return entry == entries_.end() ? nullptr : &*entry;
}

bool PairingGuessLedger::refused(std::string_view peer) const {
  const Entry* entry = find(pairing_guess_key(peer));
  return entry != nullptr && entry->wrong >= pairing_wrong_codes_per_address;
}

void PairingGuessLedger::record_wrong(std::string_view peer) {
  const std::string key = pairing_guess_key(peer);
  const auto stamp = ++clock_;
  const auto known = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& each) { return each.key == key; });
  if (known != entries_.end()) {
    ++known->wrong;
    known->last = stamp;
    return;
  }
  if (capacity_ == 0) return;
  if (entries_.size() >= capacity_) {
    // The oldest address still within its budget makes room; it starts afresh if it comes back,
    // which gives it no more than a new address gets. Refused addresses stay.
    auto oldest = entries_.end();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->wrong >= pairing_wrong_codes_per_address) continue;
      if (oldest == entries_.end() || entry->last < oldest->last) oldest = entry;
    }
    // Every entry refused: the newcomer is not counted by address (the code's and the session's
    // budgets still count it), rather than shutting out an address for others' guesses.
    if (oldest == entries_.end()) return;
    entries_.erase(oldest);
  }
  entries_.push_back(Entry{key, 1, stamp});
}

}  // namespace pelio
