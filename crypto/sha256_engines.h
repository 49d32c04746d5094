// The engines behind Sha256Batch, for sha256_batch.cc alone, which decides
// among them. The multi-buffer one exists only in a build that found its
// library (PAYLOAD_MULTI_BUFFER); its header reaches no other file.
#ifndef CRYPTO_SHA256_ENGINES_H_
#define CRYPTO_SHA256_ENGINES_H_

#include <cstdint>
#include <span>

#include "crypto/sha256_batch.h"

namespace crypto {

// The cryptographic library, one message after another. Never fails.
void OpenSslSha256Batch(std::span<const Sha256Message> messages);

#if PAYLOAD_MULTI_BUFFER
// What the multi-buffer library finds on this processor, probed once.
struct MultiBufferProbe {
  bool usable = false;           // A manager could be set up at all.
  bool sha_extensions = false;   // The SHA-256 instructions are there.
  // The engine its automatic choice takes; kOpenSsl when it takes none of
  // the four the library builds SHA-256 for.
  Sha256Engine automatic = Sha256Engine::kOpenSsl;
  // Per engine, whether it can run here (indexed by Sha256Engine).
  bool runs[6] = {};
};
const MultiBufferProbe& ProbeMultiBuffer();

// Hashes the batch with `engine` (one of the four concrete multi-buffer
// engines) on this thread's manager. False when that manager cannot be had
// or a job comes back unfinished; the caller then hashes the batch anew
// another way, so no digest is ever left unwritten.
bool MultiBufferSha256Batch(Sha256Engine engine, std::span<const Sha256Message> messages);
#endif

}  // namespace crypto

#endif  // CRYPTO_SHA256_ENGINES_H_
