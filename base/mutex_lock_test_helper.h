// Test knob for MutexLock: lets a test stand in for the two platform calls
// that ask for priority inheritance, to play a platform that refuses it. Not
// for production code.
#ifndef BASE_MUTEX_LOCK_TEST_HELPER_H_
#define BASE_MUTEX_LOCK_TEST_HELPER_H_

#include <pthread.h>

namespace base {

struct PriorityInheritanceCallsForTesting {
  int (*set_protocol)(pthread_mutexattr_t* attributes, int protocol);
  int (*init)(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes);
};

// MutexLocks created from now on make these calls, in place of
// pthread_mutexattr_setprotocol and of pthread_mutex_init with the
// priority-inheritance attributes; null restores the platform's. `calls`
// must outlive its use. The plain fallback always uses the platform's init.
void SetPriorityInheritanceCallsForTesting(const PriorityInheritanceCallsForTesting* calls);

}  // namespace base

#endif  // BASE_MUTEX_LOCK_TEST_HELPER_H_
