// Priority inheritance is a refinement, not something correctness rests on:
// when the platform refuses it (pthread_mutexattr_setprotocol or
// pthread_mutex_init fail, typically with ENOTSUP or EINVAL where the kernel
// or an emulator lacks priority-inheriting futexes), the mutex is made
// plain. A plain mutex that cannot be made, or a mutex that cannot be locked
// or unlocked, means the process is broken beyond what the run could report,
// so those calls are checked.

#include "base/mutex_lock.h"

#include <atomic>

#include "base/mutex_lock_test_helper.h"
#include "logging/checks.h"

namespace base {
namespace {

constinit std::atomic<const PriorityInheritanceCallsForTesting*> calls_for_testing{nullptr};

// Makes *mutex priority-inheriting; false, with *mutex untouched, when the
// platform refuses.
bool InitPriorityInheriting(pthread_mutex_t* mutex) {
  const PriorityInheritanceCallsForTesting* calls =
      calls_for_testing.load(std::memory_order_acquire);
  auto* set_protocol = calls != nullptr ? calls->set_protocol : pthread_mutexattr_setprotocol;
  auto* init = calls != nullptr ? calls->init : pthread_mutex_init;
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  const bool made =
      set_protocol(&attributes, PTHREAD_PRIO_INHERIT) == 0 && init(mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  return made;
}

}  // namespace

MutexLock::MutexLock() {
  inherits_priority_ = InitPriorityInheriting(&mutex_);
  if (!inherits_priority_) ENSURE_EQ(pthread_mutex_init(&mutex_, nullptr), 0);
}

MutexLock::~MutexLock() { pthread_mutex_destroy(&mutex_); }

void MutexLock::Acquire() { ENSURE_EQ(pthread_mutex_lock(&mutex_), 0); }

void MutexLock::Release() { ENSURE_EQ(pthread_mutex_unlock(&mutex_), 0); }

void SetPriorityInheritanceCallsForTesting(const PriorityInheritanceCallsForTesting* calls) {
  calls_for_testing.store(calls, std::memory_order_release);
}

}  // namespace base
