// Sha256Hasher drives the cryptographic library's plain SHA-256 context
// (SHA256_Init / _Update / _Final). Those calls are deprecated in favour of
// the EVP digest interface, but the EVP context costs a heap allocation,
// a provider lookup and an indirect call per message, which shows on the
// tree hash where every message is one 4096-byte block or one group of
// 32-byte digests; tree_hash_bench measures the two side by side. The
// deprecation is therefore silenced in this one file.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/sha256_hasher.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace crypto {
namespace {

class Sha256Hasher final : public SecureHash {
 public:
  Sha256Hasher() { SHA256_Init(&context_); }
  explicit Sha256Hasher(const SHA256_CTX& state) : context_(state) {}
  ~Sha256Hasher() override {
    // OPENSSL_cleanse is opaque to the optimiser, so the wipe of a context
    // that is about to die is not dropped as a dead store.
    OPENSSL_cleanse(&context_, sizeof(context_));
  }

  void AddBytes(const void* input, size_t length) override {
    if (length != 0) SHA256_Update(&context_, input, length);
  }

  void FinishInto(void* output, size_t length) override {
    if (length >= SHA256_DIGEST_LENGTH) {
      SHA256_Final(static_cast<unsigned char*>(output), &context_);
    } else {
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256_Final(digest, &context_);
      std::memcpy(output, digest, length);
      OPENSSL_cleanse(digest, sizeof(digest));
    }
    // Start over so the object is reusable. Init rewrites the whole
    // context (Final has already wiped its buffered message bytes), and
    // being a library call it is not dropped as a dead store either.
    SHA256_Init(&context_);
  }

  size_t DigestLength() const override { return SHA256_DIGEST_LENGTH; }

  std::unique_ptr<SecureHash> Duplicate() const override {
    return std::make_unique<Sha256Hasher>(context_);
  }

 private:
  SHA256_CTX context_;
};

}  // namespace

std::unique_ptr<SecureHash> CreateSha256Hasher() { return std::make_unique<Sha256Hasher>(); }

}  // namespace crypto
