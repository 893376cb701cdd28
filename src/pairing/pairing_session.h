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

#include "pairing/pairing_guesses.h"

namespace pelio {

using Json = nlohmann::ordered_json;

inline constexpr std::uint16_t pairing_first_port = 38888;
inline constexpr std::uint16_t pairing_last_port = 38897;
inline constexpr std::uint64_t pairing_valid_seconds = 300;
// Wrong codes one code takes from all addresses together (each address also has its own, smaller
// budget: pairing_guesses.h). Past it the code is spent: no address may pair with it, and the TV's
// next poll draws the new code it shows. It is more than one address's budget, so one address
// alone cannot spend the code for the phone.
inline constexpr unsigned pairing_max_wrong_codes = 10;
// Codes one session draws at most. Once its last code is spent the session has ended by guessing:
// the TV draws a new session on the same server, and the addresses refused so far stay refused.
// A session therefore takes at most 10 x 2 = 20 wrong codes, whatever number of addresses post
// them: a chance of at most 20 in 900,000 (about 1 in 45,000) to pair by guessing.
inline constexpr unsigned pairing_max_codes = 2;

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
  // Valid while no more than 300 seconds have passed (300.0 exactly still counts).
  bool expired(std::chrono::steady_clock::time_point now) const;
  // Whether the current code took its budget of wrong codes: no peer may pair with it.
  bool code_spent() const { return wrong_codes >= pairing_max_wrong_codes; }
  // Whether a spent code can still give way to a new one in this session.
  bool may_draw_code() const { return codes_drawn < pairing_max_codes; }
  // Whether the session's last code is spent: it ended by guessing, and only a new session
  // (with a new code) can pair.
  bool guessing_ended() const { return !paired && code_spent() && !may_draw_code(); }
  // Shows `code` in place of a spent one, with a fresh budget.
  void replace_code(std::string code);
  // 300 minus the whole seconds elapsed, never below 0.
  std::uint64_t remaining_seconds(std::chrono::steady_clock::time_point now) const;
};

// The slot a pairing server and the commands share: one session or none, and the wrong codes of
// each address, which outlive a session that ended by guessing (the TV draws the next one on the
// same server) and start afresh with any other new session.
struct SessionSlot {
  std::mutex mutex;
  std::optional<PairingSession> session;
  PairingGuessLedger guesses;
  // The codes shown last before the current one (newest last, two at most). A phone that posts
  // one of them read the TV a moment before it changed: it is told so, and it is no guess.
  std::vector<std::string> retired_codes;
  void retire_code(std::string code);
  // The server still takes connections; a new session may go into this slot instead of a new
  // server.
  bool serving = true;
};

// The web UI's form of a session: code, port, addresses, validSeconds, paired, then token and
// email only when present.
Json pairing_info_json(const PairingSession& session, std::uint64_t valid_seconds);

}  // namespace pelio
