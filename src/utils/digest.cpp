/*
 * Feeds the parts in order into one OpenSSL digest, so "ab" followed by "c" hashes like "abc".
 */
#include "utils/digest.h"

#include <openssl/evp.h>

namespace pelio {

std::optional<Sha256> sha256(std::span<const std::string_view> parts) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return std::nullopt;
  Sha256 digest{};
  unsigned int size = 0;
  bool ok = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  for (const std::string_view part : parts) {
    // After a failure the remaining steps are skipped, but control still reaches the free below,
    // so the context is released either way.
    if (ok) ok = EVP_DigestUpdate(context, part.data(), part.size()) == 1;
  }
  if (ok) ok = EVP_DigestFinal_ex(context, digest.data(), &size) == 1 && size == digest.size();
  EVP_MD_CTX_free(context);
  if (!ok) return std::nullopt;
  return digest;
}

std::optional<Sha256> sha256(std::string_view data) { return sha256(std::span<const std::string_view>(&data, 1)); }

}  // namespace pelio
