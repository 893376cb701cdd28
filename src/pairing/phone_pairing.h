#pragma once
// The phone side of pairing: runs the key exchange (pairing_exchange.h) with a TV's pairing
// server and hands it the account, sealed, only once the TV has proved that it knows the secret
// (the code the user typed, or the secret of the QR image). A device that does not know it
// receives the hello alone, which tells it nothing about the secret or the account.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pairing/pairing_exchange.h"

namespace pelio {

struct TvAddress {
  std::string ip;  // dotted IPv4
  std::uint16_t port = 0;
};

enum class PhonePairingResult {
  Paired,
  NotConfirmed,    // the device did not prove the secret: a wrong code, a stale QR image, or not the TV
  AddressRefused,  // the TV refuses this phone's typed codes (too many wrong ones from it)
  CodeSpent,       // the TV's typed code took too many wrong guesses; it shows a new one
  CodeClosed,      // the TV's screen takes no more typed codes at all; its QR image still pairs
  CodeChanged,     // the secret changed while the exchange ran
  SessionGone,     // the TV has no live pairing session
  Refused,         // the TV refused the request, or its answer was not the exchange's
  Unreachable,     // no answer from the TV in time
};

// The text the phone's page acts on: "paired", "not_confirmed", "address_refused", "code_spent",
// "code_closed", "code_changed", "session_gone", "refused", "unreachable".
std::string_view phone_pairing_reason(PhonePairingResult result);

struct PhonePairingOptions {
  // Each connect, send and read.
  std::chrono::milliseconds step_timeout{3000};
  // How long a TV that takes no connection (all its places taken by others) is tried again.
  std::chrono::milliseconds give_up{10000};
};

// Pairs with the TV at `tv` using `secret` of `kind` and hands it `account`. Tries again while
// the TV cannot be reached, never after the TV answered the hello: each answered hello is one
// guess for whoever answered it.
PhonePairingResult pair_with_tv(const TvAddress& tv, PairingSecretKind kind, std::string_view secret,
                                const PairingAccount& account, const PhonePairingOptions& options = {});

// Pairs with the image's secret. The image names the TV's own address (`named`), which a phone
// that reaches the TV only through a port forward or a router cannot reach; where its scan found
// a TV (`found`) it can, so that address is tried first, then the named one. Trying a host that
// is not the TV shows it nothing and spends nothing: it gets a hello alone, which says nothing of
// the secret, cannot prove a secret of 128 bits, and exchanges with the image's secret count
// against no budget of any TV. The named address's result tells what happened, unless it could
// not be reached.
PhonePairingResult pair_by_image(const TvAddress& named, const std::optional<TvAddress>& found, std::string_view secret,
                                 const PairingAccount& account, const PhonePairingOptions& options = {});

}  // namespace pelio
