#pragma once
// One pairing attempt: the code a TV shows, where its server listens, and what a peer handed over
// once it posted the right code. Ages are measured on the monotonic clock from the session's
// creation; nothing runs when a session expires, readers notice it.

#include <chrono>
#include <cstdint>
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
// Wrong codes a session takes; the last one ends it as if its time had run out. Six digits give
// 900,000 codes, so guessing through the server is hopeless within this budget.
inline constexpr unsigned pairing_max_wrong_codes = 5;

struct PairingSession {
  std::string code;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  std::chrono::steady_clock::time_point created;
  std::uint64_t valid_seconds = pairing_valid_seconds;
  bool paired = false;
  std::optional<std::string> token;
  std::optional<std::string> email;
  unsigned wrong_codes = 0;

  // Whole seconds since creation (0 for a reading before it).
  std::uint64_t elapsed_seconds(std::chrono::steady_clock::time_point now) const;
  // Valid while no more than 300 seconds have passed (300.0 exactly still counts) and the wrong
  // codes have not used up the session.
  bool expired(std::chrono::steady_clock::time_point now) const;
  // Whether wrong codes ended the session; such a session stays expired in its slot.
  bool locked_out() const { return wrong_codes >= pairing_max_wrong_codes; }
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
