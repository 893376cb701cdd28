/*
 * Runs a password-authenticated key exchange between a phone (PairingInitiator) and a TV (the free
 * functions), then carries an account sealed under the agreed keys. The phone's begin and
 * hello_body open it, and the TV parses that and replies through answer_pairing_hello. The phone
 * checks the reply in accept and posts finish_body, which the TV opens with open_pairing_account
 * before pairing_receipt_body lets the phone check the end with receipt_valid. Both sides reach
 * the same keys only if they used the same secret and saw the same session, exchange and shares.
 * Secret scalars and hash inputs are zeroed once used.
 */
#include "pairing/pairing_exchange.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "utils/base64.h"
#include "utils/json_strict.h"

namespace pelio {
namespace {

// Domain separation: every hash input starts with a label of its own, and every field carries its
// length, so no input of one use or one layout can be read as another.
constexpr std::string_view generator_label = "PelioPairing/CPace-ristretto255-SHA512/v2/generator";
// Both sides hash these labels, so changing one on a single side makes the keys differ and the
// exchange fail.
constexpr std::string_view session_key_label = "PelioPairing/CPace-ristretto255-SHA512/v2/session-key";
constexpr std::string_view account_label = "PelioPairing/v2/account";
constexpr std::string_view tv_confirm_label = "PelioPairing/v2/tv-confirms";
constexpr std::string_view phone_confirm_label = "PelioPairing/v2/phone-confirms";
constexpr std::string_view seal_label = "PelioPairing/v2/seal";
constexpr std::string_view receipt_label = "PelioPairing/v2/receipt";

constexpr std::size_t session_bytes = 16;
constexpr std::size_t exchange_bytes = 16;
constexpr std::size_t element_bytes = crypto_core_ristretto255_BYTES;
// Upper bound on the decoded ciphertext, tag included; parse_pairing_finish applies it before
// anything is decrypted.
constexpr std::size_t max_sealed_bytes = 32 * 1024;

using Element = std::array<unsigned char, element_bytes>;
using Scalar = std::array<unsigned char, crypto_core_ristretto255_SCALARBYTES>;

bool sodium_ready() {
  // sodium_init gives 1 when the library was already set up, which counts as ready too. The result
  // is kept, so a failed start is not tried again in this process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The field's length (LEB128), then its bytes.
void append_field(std::string& out, std::string_view field) {
  std::size_t length = field.size();
  // Seven bits go out at a time, lowest first, with the top bit set while more follow: 16 becomes
  // 10 hex, 300 becomes AC 02 hex. The body runs at least once, so an empty field still writes a
  // single zero byte.
  do {
    auto byte = static_cast<unsigned char>(length & 0x7f);
    length >>= 7;
    if (length != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (length != 0);
  out.append(field);
}

template <std::size_t N>
std::string_view bytes_of(const std::array<unsigned char, N>& bytes) {
  // A view into the array, not a copy: the array must outlive it.
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

const unsigned char* raw(std::string_view bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

void wipe(std::string& text) {
  // Zeroing has to come before clear(), which only resets the length and would leave the bytes in
  // the buffer. sodium_memzero is used because a plain memset may be optimized away.
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

// The exchange's generator: a group element drawn from the kind of secret, the secret and the
// phone's session, by hash, so nobody knows its logarithm to any other generator.
Element generator(PairingSecretKind kind, std::string_view secret, std::string_view session) {
  std::string input;
  append_field(input, generator_label);
  append_field(input, pairing_secret_kind_name(kind));
  append_field(input, secret);
  // The random session makes the generator differ from one exchange to the next even when the
  // secret is the same.
  append_field(input, session);
  unsigned char hash[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(hash, raw(input), input.size());
  wipe(input);
  Element point{};
  // The map takes 64 bytes, exactly one SHA-512 digest.
  crypto_core_ristretto255_from_hash(point.data(), hash);
  sodium_memzero(hash, sizeof hash);
  return point;
}

// A fresh non-zero scalar and its share on `base`; none when the share is the identity.
std::optional<std::pair<Scalar, Element>> draw_share(const Element& base) {
  Scalar scalar{};
  Element share{};
  for (int attempt = 0; attempt < 4; ++attempt) {
    crypto_core_ristretto255_scalar_random(scalar.data());
    // The multiplication reports failure when the result is the identity. In a group of prime
    // order a non-zero scalar gives that only on an identity base, so a retry is not expected in
    // practice.
    if (crypto_scalarmult_ristretto255(share.data(), scalar.data(), base.data()) == 0) return std::pair{scalar, share};
  }
  sodium_memzero(scalar.data(), scalar.size());
  return std::nullopt;
}

// The shared element from one's own scalar and the other's share; none for a share that is not a
// canonical element or gives the identity.
std::optional<Element> shared_element(const Scalar& scalar, std::string_view share) {
  // The length is tested first because the point check reads 32 bytes whatever the view holds.
  if (share.size() != element_bytes || crypto_core_ristretto255_is_valid_point(raw(share)) != 1) return std::nullopt;
  Element shared{};
  // An identity result would be the same for every scalar, so keys made from it would prove
  // nothing about the secret.
  if (crypto_scalarmult_ristretto255(shared.data(), scalar.data(), raw(share)) != 0) return std::nullopt;
  return shared;
}

PairingKeys derive_keys(PairingSecretKind kind, std::string_view session, std::string_view exchange,
                        const Element& shared, std::string_view phone_share, std::string_view tv_share) {
  std::string input;
  append_field(input, session_key_label);
  append_field(input, pairing_secret_kind_name(kind));
  append_field(input, session);
  append_field(input, exchange);
  append_field(input, bytes_of(shared));
  // The shares go in by role, phone first, not as own and other. Each side must pass them in this
  // order, or the two would hash different input and never agree.
  append_field(input, phone_share);
  append_field(input, tv_share);
  unsigned char session_key[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(session_key, raw(input), input.size());
  wipe(input);
  PairingKeys keys;
  const auto derive = [&](std::string_view label, PairingKey& out) {
    // Keyed BLAKE2b with the 64-byte session key as key and the label as message: each label gives
    // its own key, and knowing one output does not reveal the others.
    crypto_generichash(out.data(), out.size(), raw(label), label.size(), session_key, sizeof session_key);
  };
  derive(tv_confirm_label, keys.tv_confirm);
  derive(phone_confirm_label, keys.phone_confirm);
  derive(seal_label, keys.seal);
  derive(receipt_label, keys.receipt);
  sodium_memzero(session_key, sizeof session_key);
  // Kept beside the keys because the finish check and the associated data need them later.
  keys.session = std::string(session);
  keys.exchange = std::string(exchange);
  return keys;
}

std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

// A Base64 member of exactly `size` bytes (or between `min` and `max` when size is 0).
std::optional<std::string> decoded(const std::string& text, std::size_t min, std::size_t max) {
  auto bytes = base64_decode(text);
  // Equal bounds demand an exact length; only the sealed account is read with a range. The
  // fixed-size fields must pass here because libsodium is later handed bare pointers to them.
  if (!bytes || bytes->size() < min || bytes->size() > max) return std::nullopt;
  return std::move(*bytes);
}

// Authenticated with the sealed account but not sent with it: both sides rebuild it from their own
// keys, so a ciphertext moved to another exchange or session does not open.
std::string associated_data(const PairingKeys& keys) {
  std::string data;
  append_field(data, account_label);
  append_field(data, keys.exchange);
  append_field(data, keys.session);
  return data;
}

bool same_key(std::string_view posted, const PairingKey& expected) {
  // crypto_verify_32 reads 32 bytes from both sides, hence the size test before it. It compares in
  // constant time, so the timing does not tell how many leading bytes matched.
  return posted.size() == expected.size() && crypto_verify_32(raw(posted), expected.data()) == 0;
}

}  // namespace

// The name goes into the hashes as well as the JSON, so it is part of the protocol and not just a
// display text.
std::string_view pairing_secret_kind_name(PairingSecretKind kind) {
  return kind == PairingSecretKind::Code ? "code" : "link";
}

std::optional<PairingSecretKind> pairing_secret_kind(std::string_view name) {
  if (name == "code") return PairingSecretKind::Code;
  if (name == "link") return PairingSecretKind::Link;
  return std::nullopt;
}

std::optional<std::string> draw_link_secret() {
  if (!sodium_ready()) return std::nullopt;
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // The length macro counts the terminating zero: 16 bytes make 22 characters, so the buffer has
  // 23, and the string constructor below can rely on the terminator.
  char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(bytes, sizeof bytes);
  std::string secret(text);
  sodium_memzero(text, sizeof text);
  return secret;
}

// Tests length and URL-safe alphabet only, without decoding. Unpadded, 22 characters are what 16
// bytes take, as in draw_link_secret, and 86 are what 64 bytes take.
bool is_link_secret(std::string_view text) {
  return text.size() >= 22 && text.size() <= 86 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// Zeroes the four keys and leaves `session` and `exchange`, which travel in the open anyway. An
// optional holding this object stays engaged, so the owner has to reset it as well.
void PairingKeys::wipe() {
  for (auto* key : {&tv_confirm, &phone_confirm, &seal, &receipt}) sodium_memzero(key->data(), key->size());
}

std::optional<PairingHello> parse_pairing_hello(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return std::nullopt;
  std::string kind;
  std::string session;
  std::string share;
  const JsonField fields[] = {
      {"kind", {}, true, json_into(kind)},
      {"session", {}, true, json_into(session)},
      {"share", {}, true, json_into(share)},
  };
  if (!read_json_record(JsonNode(*parsed), "struct PairingHello", fields)) return std::nullopt;
  const auto known = pairing_secret_kind(kind);
  auto session_bytes_read = decoded(session, session_bytes, session_bytes);
  // Only the length is settled here; whether the bytes are a group element is decided in
  // shared_element.
  auto share_bytes = decoded(share, element_bytes, element_bytes);
  if (!known || !session_bytes_read || !share_bytes) return std::nullopt;
  return PairingHello{*known, std::move(*session_bytes_read), std::move(*share_bytes)};
}

std::optional<PairingFinish> parse_pairing_finish(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return std::nullopt;
  std::string exchange;
  std::string confirm;
  std::string nonce;
  std::string sealed;
  const JsonField fields[] = {
      {"exchange", {}, true, json_into(exchange)},
      {"confirm", {}, true, json_into(confirm)},
      {"nonce", {}, true, json_into(nonce)},
      {"sealed", {}, true, json_into(sealed)},
  };
  if (!read_json_record(JsonNode(*parsed), "struct PairingFinish", fields)) return std::nullopt;
  PairingFinish finish;
  auto exchange_read = decoded(exchange, exchange_bytes, exchange_bytes);
  auto confirm_read = decoded(confirm, pairing_key_bytes, pairing_key_bytes);
  auto nonce_read = decoded(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  // The lower bound is the authentication tag alone, which is the ciphertext of an empty text.
  auto sealed_read = decoded(sealed, crypto_aead_xchacha20poly1305_ietf_ABYTES, max_sealed_bytes);
  if (!exchange_read || !confirm_read || !nonce_read || !sealed_read) return std::nullopt;
  return PairingFinish{std::move(*exchange_read), std::move(*confirm_read), std::move(*nonce_read), std::move(*sealed_read)};
}

// The TV's half. It cannot tell a wrong secret at this point: the answer is then well formed, but
// its confirmation does not match on the phone. The returned keys are needed again when the finish
// arrives.
std::optional<PairingAnswer> answer_pairing_hello(const PairingHello& hello, std::string_view secret) {
  if (!sodium_ready()) return std::nullopt;
  const Element base = generator(hello.kind, secret, hello.session);
  auto drawn = draw_share(base);
  if (!drawn) return std::nullopt;
  auto& [scalar, share] = *drawn;
  const auto shared = shared_element(scalar, hello.share);
  // Wiped before the result is tested, so the refusal path leaves no scalar in `drawn` either.
  sodium_memzero(scalar.data(), scalar.size());
  if (!shared) return std::nullopt;
  const std::string exchange = random_bytes(exchange_bytes);
  PairingAnswer answer;
  answer.keys = derive_keys(hello.kind, hello.session, exchange, *shared, hello.share, bytes_of(share));
  Json body = Json::object();
  body["exchange"] = base64_encode(exchange);
  body["share"] = base64_encode(bytes_of(share));
  // The TV proves itself first. Its body leaves out the phone's confirmation key, so a phone can
  // only produce that by deriving the keys itself.
  body["confirm"] = base64_encode(bytes_of(answer.keys.tv_confirm));
  answer.body = body.dump();
  return answer;
}

bool pairing_finish_confirmed(const PairingKeys& keys, const PairingFinish& finish) {
  // The size test comes first so that the comparison never reads past a shorter posted value.
  const bool same_exchange = finish.exchange.size() == keys.exchange.size() &&
                             sodium_memcmp(finish.exchange.data(), keys.exchange.data(), keys.exchange.size()) == 0;
  return same_key(finish.confirm, keys.phone_confirm) && same_exchange;
}

std::optional<PairingAccount> open_pairing_account(const PairingKeys& keys, const PairingFinish& finish) {
  // Nothing is decrypted for a sender that has not proved the secret. The size test keeps the
  // subtraction below from wrapping around for a finish not built by parse_pairing_finish.
  if (!pairing_finish_confirmed(keys, finish) || finish.sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return std::nullopt;
  }
  const std::string data = associated_data(keys);
  std::string plain(finish.sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long plain_size = 0;
  // A non-zero result means the tag did not match: the key, nonce, associated data or ciphertext
  // differs from what was sealed.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr,
                                                 raw(finish.sealed), finish.sealed.size(), raw(data), data.size(),
                                                 raw(finish.nonce), keys.seal.data()) != 0) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(plain_size));
  auto parsed = parse_json_strict(plain);
  // Wiped before the parse result is tested, so text that is not valid JSON is cleared too.
  wipe(plain);
  if (!parsed) return std::nullopt;
  PairingAccount account;
  const JsonField fields[] = {
      {"token", {}, true, json_into(account.token)},
      {"email", {}, true, json_into(account.email)},
  };
  if (!read_json_record(JsonNode(*parsed), "struct PairingAccount", fields)) return std::nullopt;
  return account;
}

// Sends the receipt key itself as proof that the TV derived the same keys. It has a label of its
// own, so showing it gives away neither the seal key nor the confirmations.
std::string pairing_receipt_body(const PairingKeys& keys) {
  Json body = Json::object();
  body["success"] = true;
  body["message"] = "配对成功";
  body["receipt"] = base64_encode(bytes_of(keys.receipt));
  return body.dump();
}

// The phone's half. The secret is used only to make the generator and is not stored; the scalar
// stays in the object until accept needs it.
std::optional<PairingInitiator> PairingInitiator::begin(PairingSecretKind kind, std::string_view secret) {
  if (!sodium_ready()) return std::nullopt;
  PairingInitiator initiator;
  initiator.kind_ = kind;
  initiator.session_ = random_bytes(session_bytes);
  const Element base = generator(kind, secret, initiator.session_);
  auto drawn = draw_share(base);
  if (!drawn) return std::nullopt;
  initiator.scalar_ = drawn->first;
  sodium_memzero(drawn->first.data(), drawn->first.size());
  initiator.share_ = std::string(bytes_of(drawn->second));
  return initiator;
}

PairingInitiator::PairingInitiator(PairingInitiator&& other) noexcept
    : kind_(other.kind_),
      scalar_(other.scalar_),
      session_(std::move(other.session_)),
      share_(std::move(other.share_)),
      keys_(std::move(other.keys_)) {
  // Moving the scalar and key arrays copies their bytes, and a moved-from optional stays engaged,
  // so the source has to be cleared by hand.
  sodium_memzero(other.scalar_.data(), other.scalar_.size());
  if (other.keys_) other.keys_->wipe();
  other.keys_.reset();
}

PairingInitiator& PairingInitiator::operator=(PairingInitiator&& other) noexcept {
  // Without this test a self-assignment would zero its own scalar and drop its own keys.
  if (this != &other) {
    // The old secrets are zeroed before being replaced, since the optional may destroy or
    // overwrite its keys without wiping them.
    sodium_memzero(scalar_.data(), scalar_.size());
    if (keys_) keys_->wipe();
    kind_ = other.kind_;
    scalar_ = other.scalar_;
    session_ = std::move(other.session_);
    share_ = std::move(other.share_);
    keys_ = std::move(other.keys_);
    sodium_memzero(other.scalar_.data(), other.scalar_.size());
    if (other.keys_) other.keys_->wipe();
    other.keys_.reset();
  }
  return *this;
}

PairingInitiator::~PairingInitiator() {
  sodium_memzero(scalar_.data(), scalar_.size());
  if (keys_) keys_->wipe();
}

// Carries the public values only, never the secret or the scalar, and can be asked for repeatedly
// with the same result.
std::string PairingInitiator::hello_body() const {
  Json body = Json::object();
  body["kind"] = std::string(pairing_secret_kind_name(kind_));
  body["session"] = base64_encode(session_);
  body["share"] = base64_encode(share_);
  return body.dump();
}

// Malformed is returned before the scalar is touched, so a well-formed answer can still be
// accepted afterwards. NotConfirmed ends the exchange, and a new try needs a new initiator.
std::expected<void, PairingInitiator::Refusal> PairingInitiator::accept(std::string_view answer_body) {
  auto parsed = parse_json_strict(answer_body);
  if (!parsed) return std::unexpected(Refusal::Malformed);
  std::string exchange;
  std::string share;
  std::string confirm;
  const JsonField fields[] = {
      {"exchange", {}, true, json_into(exchange)},
      {"share", {}, true, json_into(share)},
      {"confirm", {}, true, json_into(confirm)},
  };
  if (!read_json_record(JsonNode(*parsed), "struct PairingAnswer", fields)) return std::unexpected(Refusal::Malformed);
  const auto exchange_read = decoded(exchange, exchange_bytes, exchange_bytes);
  const auto share_read = decoded(share, element_bytes, element_bytes);
  const auto confirm_read = decoded(confirm, pairing_key_bytes, pairing_key_bytes);
  if (!exchange_read || !share_read || !confirm_read) return std::unexpected(Refusal::Malformed);
  // One answer per exchange: whatever it says, the scalar is spent.
  const auto shared = shared_element(scalar_, *share_read);
  // A later call would multiply by zero, get the identity and be refused by shared_element.
  sodium_memzero(scalar_.data(), scalar_.size());
  if (!shared) return std::unexpected(Refusal::NotConfirmed);
  PairingKeys keys = derive_keys(kind_, session_, *exchange_read, *shared, share_, *share_read);
  // A mismatch means the secrets differ or a hashed field was changed on the way; the two cases
  // cannot be told apart.
  if (!same_key(*confirm_read, keys.tv_confirm)) {
    keys.wipe();
    return std::unexpected(Refusal::NotConfirmed);
  }
  // Set only after the TV's confirmation matched, so finish_body and receipt_valid need no other
  // test than whether keys are present.
  keys_ = std::move(keys);
  return {};
}

std::optional<std::string> PairingInitiator::finish_body(const PairingAccount& account) const {
  if (!keys_) return std::nullopt;
  Json plain_json = Json::object();
  plain_json["token"] = account.token;
  plain_json["email"] = account.email;
  std::string plain = plain_json.dump();
  // Drawn anew on each call, because the seal key stays the same for the whole exchange and a
  // nonce must not repeat under one key. At 24 bytes, random choice makes a repeat negligible.
  const std::string nonce = random_bytes(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  const std::string data = associated_data(*keys_);
  // The ciphertext is as long as the text plus the 16-byte tag: 100 bytes seal to 116.
  std::string sealed(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long sealed_size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(sealed.data()), &sealed_size, raw(plain),
                                             plain.size(), raw(data), data.size(), nullptr, raw(nonce),
                                             keys_->seal.data());
  wipe(plain);
  sealed.resize(static_cast<std::size_t>(sealed_size));
  Json body = Json::object();
  body["exchange"] = base64_encode(keys_->exchange);
  body["confirm"] = base64_encode(bytes_of(keys_->phone_confirm));
  body["nonce"] = base64_encode(nonce);
  body["sealed"] = base64_encode(sealed);
  return body.dump();
}

// The success flag alone is not believed: the receipt must equal the phone's own derived key,
// which takes knowledge of the shared secret. The message text is ignored.
bool PairingInitiator::receipt_valid(std::string_view answer_body) const {
  if (!keys_) return false;
  auto parsed = parse_json_strict(answer_body);
  if (!parsed || !parsed->is_object()) return false;
  const auto success = parsed->find("success");
  const auto receipt = parsed->find("receipt");
  // The type is tested before get<bool>, which throws on a value of another type.
  if (success == parsed->end() || !success->is_boolean() || !success->get<bool>()) return false;
  if (receipt == parsed->end() || !receipt->is_string()) return false;
  const auto bytes = decoded(receipt->get<std::string>(), pairing_key_bytes, pairing_key_bytes);
  return bytes && same_key(*bytes, keys_->receipt);
}

}  // namespace pelio
