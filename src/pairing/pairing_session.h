#pragma once
// One pairing attempt: the code a TV shows, where its server listens, and what a peer handed over
// once it posted the right code. Ages are measured on the monotonic clock from the session's
// creation; nothing runs when a session expires, readers notice it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelio {

using Json = nlohmann::ordered_json;

inline constexpr std::uint16_t pairing_first_port = 38888;
inline constexpr std::uint16_t pairing_last_port = 38897;
inline constexpr std::uint64_t pairing_valid_seconds = 300;
// Wrong codes one peer address may post; after the last one that peer is refused for the rest of
// the session, while every other device can still pair. Six digits give 900,000 codes, so
// guessing through the server is hopeless within this budget.
inline constexpr unsigned pairing_max_wrong_codes = 5;
// Peers whose wrong codes a session remembers. Once that many have posted wrong codes, a peer not
// among them is refused as well: a host claiming address after address cannot grow the table,
// nor guess more than this many times the budget.
inline constexpr std::size_t pairing_max_counted_peers = 1024;

struct PairingSession {
  std::string code;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  std::chrono::steady_clock::time_point created;
  std::uint64_t valid_seconds = pairing_valid_seconds;
  bool paired = false;
  std::optional<std::string> token;
  std::optional<std::string> email;
  // Wrong codes by peer address.
  std::map<std::string, unsigned> wrong_codes;

  // Whole seconds since creation (0 for a reading before it).
  std::uint64_t elapsed_seconds(std::chrono::steady_clock::time_point now) const;
  // Valid while no more than 300 seconds have passed (300.0 exactly still counts).
  bool expired(std::chrono::steady_clock::time_point now) const;
  // Whether `peer` may post no more codes: it used up its wrong codes, or the table of peers is
  // full without it.
  bool peer_locked_out(const std::string& peer) const;
  // Counts a wrong code from `peer`.
  void count_wrong_code(const std::string& peer);
  // 300 minus the whole seconds elapsed, never below 0.
  std::uint64_t remaining_seconds(std::chrono::steady_clock::time_point now) const;
};

// The slot a pairing server and the commands share: one session or none.
struct SessionSlot {
  std::mutex mutex;
  std::optional<PairingSession> session;
};

// The web UI's form of a session: code, port, addresses, validSeconds, paired, then token and
// email only when present.
Json pairing_info_json(const PairingSession& session, std::uint64_t valid_seconds);

}  // namespace pelio
