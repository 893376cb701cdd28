/*
 * Keeps the timing and code changes of a pairing session, and the bounded table of exchanges
 * answered but not yet finished. Nothing here locks: the service holds the slot's mutex around its
 * calls, and methods on a shared slot rely on that. Time comes in from the caller, so expiry is
 * found only when someone asks.
 */
#include "pairing/pairing_session.h"

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

namespace pelio {

// Counting starts at 1, so the default serial 0 of a PendingExchange matches no drawn secret.
std::uint64_t next_pairing_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

std::uint64_t PairingSession::elapsed_seconds(std::chrono::steady_clock::time_point now) const {
  // A negative difference would turn into a huge unsigned count.
  if (now <= created) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - created).count());
}

bool PairingSession::expired(std::chrono::steady_clock::time_point now) const {
  // Compares unrounded time: at 300.4 seconds the session has expired, though elapsed_seconds
  // still gives 300.
  return now > created && now - created > std::chrono::seconds(valid_seconds);
}

void PairingSession::replace_code(std::string next) {
  code = std::move(next);
  // `created` stays as it was, so a new code does not lengthen the session.
  code_serial = next_pairing_serial();
  wrong_codes = 0;
  ++codes_drawn;
}

std::uint64_t PairingSession::remaining_seconds(std::chrono::steady_clock::time_point now) const {
  const std::uint64_t elapsed = elapsed_seconds(now);
  return elapsed >= valid_seconds ? 0 : valid_seconds - elapsed;
}

void SessionSlot::keep_exchange(PendingExchange exchange) {
  const auto now = exchange.answered;
  std::erase_if(exchanges, [&](PendingExchange& old) {
    const bool gone = now - old.answered > pairing_exchange_lifetime;
    if (gone) old.keys.wipe();
    return gone;
  });
  const auto held = [&](const std::string& peer) {
    return std::count_if(exchanges.begin(), exchanges.end(), [&](const PendingExchange& each) { return each.peer == peer; });
  };
  auto drop = exchanges.end();
  // Checked before the total, so a peer at its share displaces its own oldest entry, never a
  // neighbour's.
  if (static_cast<std::size_t>(held(exchange.peer)) >= pairing_max_exchanges_per_peer) {
    drop = std::find_if(exchanges.begin(), exchanges.end(), [&](const PendingExchange& each) { return each.peer == exchange.peer; });
  } else if (exchanges.size() >= pairing_max_exchanges) {
    std::ptrdiff_t most = 0;
    for (auto each = exchanges.begin(); each != exchanges.end(); ++each) {
      const auto count = held(each->peer);
      // Strictly greater keeps the first entry found on a tie, which is the oldest because new
      // ones go to the back.
      if (count > most) {
        most = count;
        drop = each;
      }
    }
  }
  if (drop != exchanges.end()) {
    drop->keys.wipe();
    exchanges.erase(drop);
  }
  exchanges.push_back(std::move(exchange));
}

// The pointer goes into the vector: keep_exchange or forget_exchange may invalidate it.
PendingExchange* SessionSlot::find_exchange(std::string_view id, std::string_view peer,
                                            std::chrono::steady_clock::time_point now) {
  for (auto& each : exchanges) {
    if (each.keys.exchange == id && each.peer == peer && now - each.answered <= pairing_exchange_lifetime) return &each;
  }
  return nullptr;
}

void SessionSlot::forget_exchange(const PendingExchange& exchange) {
  std::erase_if(exchanges, [&](PendingExchange& each) {
    // Matches by address, so pass the stored element, not a copy; the reference must not be used
    // afterwards.
    if (&each != &exchange) return false;
    each.keys.wipe();
    return true;
  });
}

Json pairing_info_json(const PairingSession& session, std::uint64_t valid_seconds, bool code_closed) {
  Json info = Json::object();
  info["code"] = session.code;
  info["port"] = session.port;
  info["addresses"] = session.addresses;
  info["validSeconds"] = valid_seconds;
  info["paired"] = session.paired;
  if (session.token) info["token"] = *session.token;
  if (session.email) info["email"] = *session.email;
  info["linkSecret"] = session.link_secret;
  if (code_closed) info["codeClosed"] = true;
  return info;
}

}  // namespace pelio
