#include "utils/digest.h"

#include <openssl/evp.h>

namespace pelio {

std::optional<Sha256> sha256(std::string_view data) {
  Sha256 digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace pelio
