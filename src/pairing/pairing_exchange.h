#pragma once
// The key exchange that pairing runs before a phone hands its account to a TV: a password-
// authenticated exchange (CPace on ristretto255, SHA-512) keyed by the secret both sides know (the
// six-digit code the TV shows, or the long secret its QR image carries), with key confirmation in
// both directions. Neither side's messages tell a listener, or a party that does not know the
// secret, anything it could test guesses of the secret against offline: a stranger learns, per
// exchange it takes part in, only whether the one secret it tried was right.
//
//   phone -> TV   hello   {kind, session, share}          the phone's share, drawn from the secret
//   TV -> phone           {exchange, share, confirm}      the TV's share, and its proof of the key
//   phone -> TV   finish  {exchange, confirm, nonce, sealed}
//                                                         the phone's proof, and the account sealed
//                                                         under the agreed key (XChaCha20-Poly1305)
//   TV -> phone           {success, message, receipt}     the TV's proof that it took the account
//
// The phone checks the TV's proof before it sends anything that depends on the key, so a device
// that only pretends to be the TV receives the hello alone. The transcript binds the kind of
// secret, the phone's session id, the TV's exchange id and both shares, and no network address:
// a port forward, a router's address translation or a guest network between the two changes the
// addresses each side sees, and a relay that does not know the secret can neither read nor change
// anything whatever addresses it shows.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pelio {

using Json = nlohmann::ordered_json;

enum class PairingSecretKind {
  Code,  // the six digits typed by hand
  Link,  // the long secret of the QR image
};

std::string_view pairing_secret_kind_name(PairingSecretKind kind);  // "code" or "link"
std::optional<PairingSecretKind> pairing_secret_kind(std::string_view name);

// 128 random bits as 22 characters of URL-safe Base64 (no padding); none when the system's random
// source fails.
std::optional<std::string> draw_link_secret();
// Whether `text` has the form of a link secret (22 to 86 characters of URL-safe Base64).
bool is_link_secret(std::string_view text);

inline constexpr std::size_t pairing_key_bytes = 32;
using PairingKey = std::array<unsigned char, pairing_key_bytes>;

// What both sides derive from the agreed key.
struct PairingKeys {
  PairingKey tv_confirm{};
  PairingKey phone_confirm{};
  PairingKey seal{};
  PairingKey receipt{};
  std::string session;   // the phone's session id (raw bytes)
  std::string exchange;  // the TV's id of the exchange (raw bytes)
  void wipe();
};

// The hello as the TV reads it: the kind of secret, the session id and the share (raw bytes).
struct PairingHello {
  PairingSecretKind kind = PairingSecretKind::Code;
  std::string session;
  std::string share;
};
std::optional<PairingHello> parse_pairing_hello(std::string_view body);

struct PairingFinish {
  std::string exchange;
  std::string confirm;
  std::string nonce;
  std::string sealed;
};
std::optional<PairingFinish> parse_pairing_finish(std::string_view body);

// The account a phone hands over.
struct PairingAccount {
  std::string token;
  std::string email;
};

// The TV's side of one exchange: its answer to `hello` (the body of a 200) and the keys it keeps
// until the phone finishes. None when the phone's share is not a usable group element.
struct PairingAnswer {
  std::string body;
  PairingKeys keys;
};
std::optional<PairingAnswer> answer_pairing_hello(const PairingHello& hello, std::string_view secret);

// Whether the phone's finish proves the key the TV agreed on (in constant time).
bool pairing_finish_confirmed(const PairingKeys& keys, const PairingFinish& finish);
// The account sealed in a confirmed finish; none when it does not open under the key or is not
// the account's form.
std::optional<PairingAccount> open_pairing_account(const PairingKeys& keys, const PairingFinish& finish);
// The TV's success answer to a confirmed finish, carrying its receipt.
std::string pairing_receipt_body(const PairingKeys& keys);

// The phone's side of one exchange.
class PairingInitiator {
 public:
  // Draws the phone's share for `secret` of `kind`; none when the random source fails.
  static std::optional<PairingInitiator> begin(PairingSecretKind kind, std::string_view secret);
  PairingInitiator(PairingInitiator&& other) noexcept;
  PairingInitiator& operator=(PairingInitiator&& other) noexcept;
  PairingInitiator(const PairingInitiator&) = delete;
  PairingInitiator& operator=(const PairingInitiator&) = delete;
  ~PairingInitiator();

  // The hello's body.
  std::string hello_body() const;

  enum class Refusal {
    Malformed,     // the answer is not the exchange's form
    NotConfirmed,  // the answer does not prove the secret: a wrong secret, or not the TV
  };
  // Reads the TV's answer to the hello; on success the phone knows it talks to a device that
  // knows the secret, and may finish.
  std::expected<void, Refusal> accept(std::string_view answer_body);
  // The finish's body, sealing `account` under the agreed key. Only after accept() succeeded.
  std::optional<std::string> finish_body(const PairingAccount& account) const;
  // Whether the TV's success answer carries the receipt for this exchange.
  bool receipt_valid(std::string_view answer_body) const;

 private:
  PairingInitiator() = default;
  PairingSecretKind kind_ = PairingSecretKind::Code;
  std::array<unsigned char, 32> scalar_{};
  std::string session_;
  std::string share_;
  std::optional<PairingKeys> keys_;
};

}  // namespace pelio
