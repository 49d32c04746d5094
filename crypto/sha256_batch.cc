// The one place that decides which engine hashes SHA-256 batches.
//
// With the multi-buffer library built in, its own detection says what the
// processor has, and one rule is laid over its automatic choice: where the
// processor has the SHA-256 instructions and no AVX-512, the library's SSE
// code is taken, which runs those instructions on two messages side by
// side, instead of the AVX2 code its automatic choice takes, which runs
// eight messages in plain vector arithmetic. Measured on a 15-core EPYC
// with both (tree_hash_bench, one core, 4096-byte messages): SSE with the
// SHA instructions 2.7 GB/s, AVX2 1.5 GB/s, AVX 0.8 GB/s, and the
// cryptographic library one message at a time 1.3 GB/s. With AVX-512 the
// library's sixteen lanes are faster again than the two, so its choice
// stands. The cryptographic library hashes where the multi-buffer library
// is not built in or finds nothing it can run.
#include "crypto/sha256_batch.h"

#include <atomic>

#include "crypto/sha256_engines.h"

namespace crypto {
namespace {

Sha256Engine Choose() {
#if PAYLOAD_MULTI_BUFFER
  const MultiBufferProbe& probe = ProbeMultiBuffer();
  if (!probe.usable || probe.automatic == Sha256Engine::kOpenSsl) return Sha256Engine::kOpenSsl;
  if (probe.sha_extensions && probe.automatic != Sha256Engine::kMultiBufferAvx512 &&
      probe.runs[static_cast<int>(Sha256Engine::kMultiBufferSse)]) {
    return Sha256Engine::kMultiBufferSse;
  }
  return probe.automatic;
#else
  return Sha256Engine::kOpenSsl;
#endif
}

Sha256Engine Chosen() {
  static const Sha256Engine chosen = Choose();
  return chosen;
}

// Set by the testing hooks; -1 when nothing is forced.
std::atomic<int> forced{-1};

Sha256Engine InUse() {
  const int engine = forced.load(std::memory_order_relaxed);
  return engine < 0 ? Chosen() : static_cast<Sha256Engine>(engine);
}

}  // namespace

void Sha256Batch(std::span<const Sha256Message> messages) {
  if (messages.empty()) return;
  const Sha256Engine engine = InUse();
#if PAYLOAD_MULTI_BUFFER
  if (engine != Sha256Engine::kOpenSsl && MultiBufferSha256Batch(engine, messages)) return;
#else
  static_cast<void>(engine);
#endif
  OpenSslSha256Batch(messages);
}

const char* Sha256EngineName() {
  switch (InUse()) {
    case Sha256Engine::kMultiBufferSse:
#if PAYLOAD_MULTI_BUFFER
      if (ProbeMultiBuffer().sha_extensions) return "multi-buffer (SSE, SHA extensions)";
#endif
      return "multi-buffer (SSE)";
    case Sha256Engine::kMultiBufferAvx:
      return "multi-buffer (AVX)";
    case Sha256Engine::kMultiBufferAvx2:
      return "multi-buffer (AVX2)";
    case Sha256Engine::kMultiBufferAvx512:
      return "multi-buffer (AVX-512)";
    default:
      return "OpenSSL";
  }
}

bool Sha256EngineAvailableForTesting(Sha256Engine engine) {
  if (engine == Sha256Engine::kOpenSsl) return true;
#if PAYLOAD_MULTI_BUFFER
  const MultiBufferProbe& probe = ProbeMultiBuffer();
  if (engine == Sha256Engine::kMultiBufferAutomatic) {
    return probe.usable && probe.automatic != Sha256Engine::kOpenSsl;
  }
  return probe.usable && probe.runs[static_cast<int>(engine)];
#else
  return false;
#endif
}

bool ForceSha256EngineForTesting(Sha256Engine engine) {
  if (!Sha256EngineAvailableForTesting(engine)) return false;
#if PAYLOAD_MULTI_BUFFER
  if (engine == Sha256Engine::kMultiBufferAutomatic) engine = ProbeMultiBuffer().automatic;
#endif
  forced.store(static_cast<int>(engine), std::memory_order_relaxed);
  return true;
}

void UnforceSha256EngineForTesting() { forced.store(-1, std::memory_order_relaxed); }

}  // namespace crypto
