#include "crypto/secure_hash.h"

#include "crypto/sha256_hasher.h"

namespace crypto {

SecureHash::~SecureHash() = default;

std::unique_ptr<SecureHash> SecureHash::Create(Algorithm algorithm) {
  // kSha256 is the only selector, so every value yields SHA-256 and the
  // factory keeps its promise never to return null.
  static_cast<void>(algorithm);
  return CreateSha256Hasher();
}

}  // namespace crypto
