#include "base/mutex_lock.h"

#include "logging/checks.h"

namespace base {

// A mutex that cannot be set up or operated means the process is broken
// beyond what the run could report, so each call is checked.
MutexLock::MutexLock() {
  pthread_mutexattr_t attributes;
  ENSURE_EQ(pthread_mutexattr_init(&attributes), 0);
  ENSURE_EQ(pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT), 0);
  ENSURE_EQ(pthread_mutex_init(&mutex_, &attributes), 0);
  pthread_mutexattr_destroy(&attributes);
}

MutexLock::~MutexLock() { pthread_mutex_destroy(&mutex_); }

void MutexLock::Acquire() { ENSURE_EQ(pthread_mutex_lock(&mutex_), 0); }

void MutexLock::Release() { ENSURE_EQ(pthread_mutex_unlock(&mutex_), 0); }

}  // namespace base
