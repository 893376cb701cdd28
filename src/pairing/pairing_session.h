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

#include "pairing/pairing_exchange.h"
#include "pairing/pairing_guesses.h"

namespace pelio {

using Json = nlohmann::ordered_json;

// The one port a TV listens on for pairing, and the only one phones look for. A TV that cannot
// take it says so rather than listening on another port that no phone would find.
inline constexpr std::uint16_t pairing_first_port = 38888;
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
// Typed-code exchanges one pairing screen answers in all, across every session the TV draws while
// it shows the screen (those that guessing ends and those that run out of time), whatever number
// of addresses post them. Past it the screen takes no typed code at all, the right one included,
// and says so; its QR image goes on pairing. So guessing pairs with a chance of at most 100 in
// 900,000 (about 1 in 9,000) however long the screen stays open; a screen shown anew (the TV
// left pairing and came back) starts afresh.
inline constexpr unsigned pairing_max_typed_exchanges = 100;

// A serial number new at every draw of a secret (a code, a link secret), process-wide, so an
// exchange begun with one secret is never taken for one begun with its successor.
std::uint64_t next_pairing_serial();

struct PairingSession {
  std::string code;
  // The secret of the QR image, far too long to guess: no budget counts exchanges made with it,
  // and guessing of the typed code never takes it away. A session that ended by guessing hands
  // it on to the next one, so a phone that scanned the image still pairs.
  std::string link_secret;
  std::uint64_t code_serial = next_pairing_serial();
  std::uint64_t link_serial = next_pairing_serial();
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  std::chrono::steady_clock::time_point created;
  std::uint64_t valid_seconds = pairing_valid_seconds;
  bool paired = false;
  std::optional<std::string> token;
  std::optional<std::string> email;
  // The exchange whose finish paired the session. Its finish may come again (the phone did not
  // get the answer) and gets the same receipt; every other exchange is over.
  std::string paired_exchange;
  // Wrong codes against the current code, by all peers: every exchange begun with the typed code
  // counts as one when the TV answers it (the answer lets that peer test its one guess), and
  // nothing gives it back.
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

// An exchange the TV answered and whose finish it waits for: the keys it agreed on with the
// phone at `peer`, and which secret it was made with.
struct PendingExchange {
  PairingKeys keys;
  PairingSecretKind kind = PairingSecretKind::Code;
  std::uint64_t serial = 0;  // the session's code_serial or link_serial when it was answered
  std::string peer;
  std::chrono::steady_clock::time_point answered;
};

// How long a phone has between the TV's answer and its finish, and how many answered exchanges
// the TV keeps at most (in all, and from one address).
inline constexpr std::chrono::seconds pairing_exchange_lifetime{10};
inline constexpr std::size_t pairing_max_exchanges = 64;
inline constexpr std::size_t pairing_max_exchanges_per_peer = 4;

// The slot a pairing server and the commands share: one session or none, and the wrong codes of
// each address, which outlive a session that ended by guessing (the TV draws the next one on the
// same server) and start afresh with any other new session.
struct SessionSlot {
  std::mutex mutex;
  std::optional<PairingSession> session;
  PairingGuessLedger guesses;
  // The server still takes connections; a new session may go into this slot instead of a new
  // server.
  bool serving = true;
  // Typed-code exchanges answered on this screen, by all peers and in all its sessions; nothing
  // gives one back.
  unsigned typed_exchanges = 0;
  // Whether the screen took its budget of typed codes: no peer gets a typed-code exchange any more.
  bool typed_code_closed() const { return typed_exchanges >= pairing_max_typed_exchanges; }
  // Whether the session's last code is spent, so that only a new session could show a code that
  // pairs. Never once the typed code is closed: the session then lives on for its QR image alone.
  bool session_ended_by_guessing() const { return session && !typed_code_closed() && session->guessing_ended(); }
  // Exchanges waiting for their finish, oldest first.
  std::vector<PendingExchange> exchanges;
  // Keeps `exchange`, making room when the table is full: first the exchanges past their
  // lifetime, then the oldest of `peer`'s own when it holds its share, else the oldest of the
  // address holding the most (so a phone's one exchange outlasts neighbours holding many).
  void keep_exchange(PendingExchange exchange);
  // The live exchange of that id answered to `peer`, or none.
  PendingExchange* find_exchange(std::string_view id, std::string_view peer, std::chrono::steady_clock::time_point now);
  void forget_exchange(const PendingExchange& exchange);
};

// The web UI's form of a session: code, port, addresses, validSeconds, paired, then token and
// email only when present, then linkSecret (what the QR image carries), then codeClosed (true)
// only once the screen takes no more typed codes.
Json pairing_info_json(const PairingSession& session, std::uint64_t valid_seconds, bool code_closed);

}  // namespace pelio
