// Sha256Batch: the SHA-256 digests of many independent messages at once.
// A tree hash is made of such messages (every leaf, and on each level every
// node over its children), and hashing several side by side keeps more of
// a core busy than one after another. Which engine does it is decided here
// in crypto/, once per process, from what the processor offers; callers
// only see the digests, which are the same whatever runs.
#ifndef CRYPTO_SHA256_BATCH_H_
#define CRYPTO_SHA256_BATCH_H_

#include <cstddef>
#include <span>

namespace crypto {

inline constexpr size_t kSha256DigestLength = 32;

// One message of a batch: `length` bytes at `data` (which may be null when
// `length` is 0), hashed into the kSha256DigestLength bytes at `digest`.
struct Sha256Message {
  const void* data = nullptr;
  size_t length = 0;
  unsigned char* digest = nullptr;
};

// Writes each message's digest to its `digest`. Messages may have any
// lengths, in any order; a digest must not overlap any message's bytes or
// another digest. Batches of a few dozen messages or more let the engine
// fill its lanes; a batch of one is still right, only slower per byte.
// Safe to call from several threads at once. Never fails.
void Sha256Batch(std::span<const Sha256Message> messages);

// A short name of the engine this process uses, for the version text:
// "multi-buffer (SSE, SHA extensions)", "multi-buffer (AVX2)", "OpenSSL"...
const char* Sha256EngineName();

// Every engine this build may run, so tests and benchmarks can compare
// them on one machine.
enum class Sha256Engine {
  kOpenSsl,              // The cryptographic library, one message at a time.
  kMultiBufferSse,       // The multi-buffer library's SSE code (SHA extensions where present).
  kMultiBufferAvx,       // Its AVX code.
  kMultiBufferAvx2,      // Its AVX2 code.
  kMultiBufferAvx512,    // Its AVX-512 code.
  kMultiBufferAutomatic  // Whatever that library's own detection picks.
};

// Whether `engine` is built in and this processor can run it.
bool Sha256EngineAvailableForTesting(Sha256Engine engine);

// Makes every later batch, on every thread, use `engine`. Returns false and
// changes nothing when the engine is not available here. Not for use while
// other threads hash.
bool ForceSha256EngineForTesting(Sha256Engine engine);

// Back to the engine chosen for this processor.
void UnforceSha256EngineForTesting();

}  // namespace crypto

#endif  // CRYPTO_SHA256_BATCH_H_
