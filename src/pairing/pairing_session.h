#pragma once
// One pairing attempt: the code a TV shows, where its server listens, and what a peer handed over
// once it posted the right code. Ages are measured on the monotonic clock from the session's
// creation; nothing runs when a session expires, readers notice it.

#include <chrono>
#include <cstddef>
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
// Wrong codes the session takes for one code, from all peers together: after the last one that
// code is spent and no peer can pair with it, until the TV shows a new one. A budget per address
// would let a host with many addresses guess many times over, and a table of addresses could fill
// up and lock out the user's own phone. Six digits give 900,000 codes, so guessing through the
// server is hopeless within this budget.
inline constexpr unsigned pairing_max_wrong_codes = 20;
// Codes one session draws at most. A new code only comes when the TV asks for it (every few
// seconds), so guessers cannot speed it up; past the last one the session ends and the TV offers
// a new session.
inline constexpr unsigned pairing_max_codes = 10;

struct PairingSession {
  std::string code;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  std::chrono::steady_clock::time_point created;
  std::uint64_t valid_seconds = pairing_valid_seconds;
  bool paired = false;
  std::optional<std::string> token;
  std::optional<std::string> email;
  // Wrong codes posted against the current code, by all peers.
  unsigned wrong_codes = 0;
  // Codes this session has shown, the current one included.
  unsigned codes_drawn = 1;

  // Whole seconds since creation (0 for a reading before it).
  std::uint64_t elapsed_seconds(std::chrono::steady_clock::time_point now) const;
  // Valid while no more than 300 seconds have passed (300.0 exactly still counts), and while a
  // spent code can still be replaced.
  bool expired(std::chrono::steady_clock::time_point now) const;
  // Whether the current code took its budget of wrong codes: no peer may pair with it.
  bool code_spent() const { return wrong_codes >= pairing_max_wrong_codes; }
  // Whether a spent code can still give way to a new one in this session.
  bool may_draw_code() const { return codes_drawn < pairing_max_codes; }
  // Shows `code` in place of a spent one, with a fresh budget.
  void replace_code(std::string code);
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
