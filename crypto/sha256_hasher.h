// The SHA-256 implementation of SecureHash. Only the factory sees this
// header; the class itself stays inside sha256_hasher.cc so that the
// cryptographic library's headers reach no other file.
#ifndef CRYPTO_SHA256_HASHER_H_
#define CRYPTO_SHA256_HASHER_H_

#include <memory>

#include "crypto/secure_hash.h"

namespace crypto {

// Returns a new SHA-256 hash object in its initial state. Never null.
std::unique_ptr<SecureHash> CreateSha256Hasher();

}  // namespace crypto

#endif  // CRYPTO_SHA256_HASHER_H_
