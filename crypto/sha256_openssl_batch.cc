// One message after another through the plain SHA-256 context, for the
// reasons given in sha256_hasher.cc (the EVP context costs an allocation
// and a lookup per message); hence the silenced deprecation here too.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "crypto/sha256_engines.h"

namespace crypto {

void OpenSslSha256Batch(std::span<const Sha256Message> messages) {
  SHA256_CTX context;
  for (const Sha256Message& message : messages) {
    SHA256_Init(&context);
    if (message.length != 0) SHA256_Update(&context, message.data, message.length);
    SHA256_Final(message.digest, &context);
  }
  // Final wipes the buffered bytes but leaves the chaining state.
  OPENSSL_cleanse(&context, sizeof(context));
}

}  // namespace crypto
