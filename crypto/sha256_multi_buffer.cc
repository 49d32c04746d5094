// The multi-buffer library, driven through its job API: every message is a
// hash-only job (no cipher), the manager hashes several lanes side by side
// and hands jobs back as they complete; a flush at the end of the batch
// completes the lanes left partly filled. A manager is about 200 KB and
// takes tens of microseconds to set up, so each thread keeps one for its
// lifetime rather than one per batch.
//
// Without this define the library's header also declares its pre-1.0
// names, some of which (SHA1, SHA256...) clash with the cryptographic
// library's functions.
#define NO_COMPAT_IMB_API_053
#include <intel-ipsec-mb.h>
#include <pthread.h>

#include <mutex>

#include "crypto/sha256_engines.h"

namespace crypto {
namespace {

constexpr int Index(Sha256Engine engine) { return static_cast<int>(engine); }

// Sets `manager` up for `engine`; false when the processor cannot run it.
bool InitFor(Sha256Engine engine, IMB_MGR* manager) {
  switch (engine) {
    case Sha256Engine::kMultiBufferSse:
      init_mb_mgr_sse(manager);
      break;
    case Sha256Engine::kMultiBufferAvx:
      init_mb_mgr_avx(manager);
      break;
    case Sha256Engine::kMultiBufferAvx2:
      init_mb_mgr_avx2(manager);
      break;
    case Sha256Engine::kMultiBufferAvx512:
      init_mb_mgr_avx512(manager);
      break;
    default:
      return false;
  }
  return imb_get_errno(manager) == 0;
}

MultiBufferProbe Probe() {
  MultiBufferProbe probe;
  IMB_MGR* manager = alloc_mb_mgr(0);
  if (manager == nullptr) return probe;
  probe.usable = true;
  probe.sha_extensions = (manager->features & IMB_FEATURE_SHANI) != 0;
  IMB_ARCH arch = IMB_ARCH_NONE;
  init_mb_mgr_auto(manager, &arch);
  if (imb_get_errno(manager) == 0) {
    switch (arch) {
      case IMB_ARCH_SSE:
        probe.automatic = Sha256Engine::kMultiBufferSse;
        break;
      case IMB_ARCH_AVX:
        probe.automatic = Sha256Engine::kMultiBufferAvx;
        break;
      case IMB_ARCH_AVX2:
        probe.automatic = Sha256Engine::kMultiBufferAvx2;
        break;
      case IMB_ARCH_AVX512:
        probe.automatic = Sha256Engine::kMultiBufferAvx512;
        break;
      default:  // No AES instructions, or nothing: not an engine of ours.
        break;
    }
  }
  // The arch-specific set-ups do not look at the processor themselves (an
  // AVX-512 manager set up without AVX-512 faults on its first job), so
  // each engine is offered only when the features the library detected
  // include all that its code needs.
  const struct {
    Sha256Engine engine;
    uint64_t needs;
  } kEngines[] = {{Sha256Engine::kMultiBufferSse, IMB_CPUFLAGS_SSE},
                  {Sha256Engine::kMultiBufferAvx, IMB_CPUFLAGS_AVX},
                  {Sha256Engine::kMultiBufferAvx2, IMB_CPUFLAGS_AVX2},
                  {Sha256Engine::kMultiBufferAvx512, IMB_CPUFLAGS_AVX512}};
  for (const auto& [engine, needs] : kEngines) {
    probe.runs[Index(engine)] = (manager->features & needs) == needs && InitFor(engine, manager);
  }
  if (!probe.runs[Index(probe.automatic)]) probe.automatic = Sha256Engine::kOpenSsl;
  free_mb_mgr(manager);
  return probe;
}

// This thread's manager, set up for the engine it last served. The
// thread_local itself has no destructor: glibc allocates to register one,
// and aborts the process when that fails (a memory limit with many
// threads). The manager is freed at the thread's exit by a key's
// destructor instead; a thread whose key cannot hold it hashes on OpenSSL.
struct ThreadManager {
  IMB_MGR* manager = nullptr;
  Sha256Engine engine = Sha256Engine::kOpenSsl;
  bool ready = false;
};

constinit thread_local ThreadManager thread_manager;

pthread_key_t freeing_key;
bool freeing_key_made = false;

void FreeAtThreadExit(void* manager) {
  free_mb_mgr(static_cast<IMB_MGR*>(manager));
  thread_manager.manager = nullptr;
}

// Null when no manager can be had or set up for `engine`.
IMB_MGR* ThreadManagerFor(Sha256Engine engine) {
  static std::once_flag made;
  std::call_once(made,
                 [] { freeing_key_made = pthread_key_create(&freeing_key, &FreeAtThreadExit) == 0; });
  ThreadManager& own = thread_manager;
  if (own.manager == nullptr) {
    if (!freeing_key_made) return nullptr;
    IMB_MGR* manager = alloc_mb_mgr(0);
    if (manager == nullptr) return nullptr;
    if (pthread_setspecific(freeing_key, manager) != 0) {
      free_mb_mgr(manager);
      return nullptr;
    }
    own.manager = manager;
    own.ready = false;
  }
  if (!own.ready || own.engine != engine) {
    own.ready = InitFor(engine, own.manager);
    own.engine = engine;
    if (!own.ready) return nullptr;
  }
  return own.manager;
}

}  // namespace

const MultiBufferProbe& ProbeMultiBuffer() {
  static const MultiBufferProbe probe = Probe();
  return probe;
}

bool MultiBufferSha256Batch(Sha256Engine engine, std::span<const Sha256Message> messages) {
  IMB_MGR* manager = ThreadManagerFor(engine);
  if (manager == nullptr) return false;
  // A message of no bytes still needs a readable source address.
  static const uint8_t kNothing = 0;
  bool all_completed = true;
  for (const Sha256Message& message : messages) {
    IMB_JOB* job = IMB_GET_NEXT_JOB(manager);
    job->cipher_mode = IMB_CIPHER_NULL;
    job->cipher_direction = IMB_DIR_ENCRYPT;
    job->chain_order = IMB_ORDER_HASH_CIPHER;
    job->hash_alg = IMB_AUTH_SHA_256;
    job->src = message.length != 0 ? static_cast<const uint8_t*>(message.data) : &kNothing;
    job->dst = nullptr;
    job->cipher_start_src_offset_in_bytes = 0;
    job->msg_len_to_cipher_in_bytes = 0;
    job->hash_start_src_offset_in_bytes = 0;
    job->msg_len_to_hash_in_bytes = message.length;
    job->auth_tag_output = message.digest;
    job->auth_tag_output_len_in_bytes = kSha256DigestLength;
    // Jobs come back in the order they went in, each with its own output
    // address, so nothing more needs to travel with a job.
    for (job = IMB_SUBMIT_JOB(manager); job != nullptr; job = IMB_GET_COMPLETED_JOB(manager)) {
      all_completed &= job->status == IMB_STATUS_COMPLETED;
    }
  }
  for (IMB_JOB* job = IMB_FLUSH_JOB(manager); job != nullptr; job = IMB_FLUSH_JOB(manager)) {
    all_completed &= job->status == IMB_STATUS_COMPLETED;
  }
  return all_completed;
}

}  // namespace crypto
