/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. Both directions
 * first get a context with key and nonce from one shared helper, run the text through it, then
 * finish it, which is where the tag is made or checked. The tag travels behind the ciphertext, so
 * opening splits it off the end.
 */
#include "utils/aes_gcm.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace pelio {
namespace {

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Takes the oldest entry of OpenSSL's error queue and drops the others, so a later failure on this
// thread does not report a leftover of this one.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown cipher error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::unexpected<AesGcmError> failure(AesGcmError::Kind kind, std::string text) {
  return std::unexpected(AesGcmError{kind, std::move(text)});
}

// The context with key and nonce set, for sealing (encrypt) or opening.
std::expected<Ctx, AesGcmError> make_context(std::string_view key, std::string_view nonce, bool encrypt) {
  // OpenSSL reads 32 bytes whatever the key's length, so a short key is refused here.
  if (key.size() != aes_gcm_key_size) {
    return failure(AesGcmError::Kind::Cipher, "invalid key length " + std::to_string(key.size()));
  }
  if (nonce.empty()) return failure(AesGcmError::Kind::Cipher, "empty nonce");
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, because that last call reads as many nonce bytes as the length says.
  if (!ctx || init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1) {
    return failure(AesGcmError::Kind::Cipher, openssl_error_text());
  }
  return ctx;
}

}  // namespace

std::expected<std::string, AesGcmError> aes256gcm_open(std::string_view key, std::string_view nonce,
                                                      std::string_view sealed) {
  auto ctx = make_context(key, nonce, false);
  if (!ctx) return std::unexpected(ctx.error());
  // Exactly 16 bytes is accepted: that is the sealed form of an empty text. With 20 bytes, 4 are
  // ciphertext and 16 are tag.
  if (sealed.size() < aes_gcm_tag_size) {
    return failure(AesGcmError::Kind::Open, "ciphertext shorter than its authentication tag");
  }
  const std::size_t cipher_size = sealed.size() - aes_gcm_tag_size;
  std::string plain(cipher_size, '\0');
  int written = 0;
  if (cipher_size > 0 &&
      EVP_DecryptUpdate(ctx->get(), bytes(plain), &written, bytes(sealed), static_cast<int>(cipher_size)) != 1) {
    return failure(AesGcmError::Kind::Open, openssl_error_text());
  }
  // The control call takes a non-const pointer, hence the copy. The tag must be set before the
  // final step, which compares it.
  std::string tag(sealed.substr(cipher_size));
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(aes_gcm_tag_size), tag.data()) != 1) {
    return failure(AesGcmError::Kind::Open, openssl_error_text());
  }
  int final_size = 0;
  // Until this succeeds the decrypted bytes are unauthenticated, so on a mismatch they are dropped
  // and only the error goes out.
  if (EVP_DecryptFinal_ex(ctx->get(), bytes(plain) + written, &final_size) != 1) {
    ERR_clear_error();
    return failure(AesGcmError::Kind::Open, "authentication tag mismatch");
  }
  plain.resize(static_cast<std::size_t>(written + final_size));
  return plain;
}

std::expected<std::string, AesGcmError> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                                      std::string_view plain) {
  auto ctx = make_context(key, nonce, true);
  if (!ctx) return std::unexpected(ctx.error());
  std::string sealed(plain.size() + aes_gcm_tag_size, '\0');
  int written = 0;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx->get(), bytes(sealed), &written, bytes(plain), static_cast<int>(plain.size())) != 1) {
    return failure(AesGcmError::Kind::Cipher, openssl_error_text());
  }
  int final_size = 0;
  // The tag exists only once encryption is finished. GCM ciphertext is as long as the plain text,
  // so the tag goes at plain.size(), into the 16 bytes reserved above.
  if (EVP_EncryptFinal_ex(ctx->get(), bytes(sealed) + written, &final_size) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aes_gcm_tag_size),
                          sealed.data() + plain.size()) != 1) {
    return failure(AesGcmError::Kind::Cipher, openssl_error_text());
  }
  return sealed;
}

}  // namespace pelio
