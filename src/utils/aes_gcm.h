#pragma once
// AES-256-GCM sealing and opening (OpenSSL), for the stored formats and build settings that the
// client keeps encrypted. A sealed text is the ciphertext followed by its 16-byte tag.

#include <expected>
#include <string>
#include <string_view>

#include "utils/app_error.h"

namespace pelio {

inline constexpr std::size_t aes_gcm_key_size = 32;
inline constexpr std::size_t aes_gcm_tag_size = 16;

struct AesGcmError {
  enum class Kind {
    Cipher,  // the cipher could not be set up (a key that is not 32 bytes, OpenSSL failing)
    Open,    // the sealed bytes do not open: shorter than the tag, or the tag does not match
  };
  Kind kind;
  std::string text;  // "invalid key length 16", "authentication tag mismatch", OpenSSL's text...
};

std::expected<std::string, AesGcmError> aes256gcm_open(std::string_view key, std::string_view nonce,
                                                      std::string_view sealed);
std::expected<std::string, AesGcmError> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                                      std::string_view plain);

}  // namespace pelio
