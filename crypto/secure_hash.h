// SecureHash: one running cryptographic hash computation behind a small
// polymorphic interface, so callers never see the library that computes it.
// Objects are created by the factory, owned by exactly one owner and
// destroyed through the interface; destruction wipes the hash state.
// Nothing here allocates per byte, logs, or fails: SHA-256 takes any bytes.
#ifndef CRYPTO_SECURE_HASH_H_
#define CRYPTO_SECURE_HASH_H_

#include <cstddef>
#include <memory>

namespace crypto {

class SecureHash {
 public:
  enum Algorithm { kSha256 = 0 };

  // Returns a new object in its initial state. Never null.
  static std::unique_ptr<SecureHash> Create(Algorithm algorithm);

  SecureHash(const SecureHash&) = delete;
  SecureHash& operator=(const SecureHash&) = delete;
  virtual ~SecureHash();

  // Adds `length` bytes at `input` to the running hash. A length of 0 adds
  // nothing (and `input` may then be null).
  virtual void AddBytes(const void* input, size_t length) = 0;

  // Completes the computation and writes min(length, DigestLength()) bytes
  // of the digest to `output`: a buffer of DigestLength() bytes or more
  // gets the whole digest at its start and the rest left untouched; a
  // shorter one gets the digest's first `length` bytes.
  // Afterwards the object is wiped and back in its initial state, so it
  // may either be destroyed or start a new computation; the latter saves
  // an allocation per message on hot paths.
  virtual void FinishInto(void* output, size_t length) = 0;

  // The digest length in bytes: 32 for SHA-256.
  virtual size_t DigestLength() const = 0;

  // Returns a new, separately owned object holding a copy of the current
  // running state; from then on neither object affects the other.
  virtual std::unique_ptr<SecureHash> Duplicate() const = 0;

 protected:
  SecureHash() = default;
};

}  // namespace crypto

#endif  // CRYPTO_SECURE_HASH_H_
