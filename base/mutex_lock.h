// MutexLock: a non-recursive mutual-exclusion lock over one platform mutex,
// created with the priority-inheritance protocol where the platform has it,
// so that a low-priority holder is raised while a higher-priority thread
// waits for it. Where the protocol is refused (some containers and
// emulators), the mutex is a plain one: it excludes just the same, only
// without the raise. Acquire blocks until the lock is held; locking it twice
// from one thread, or releasing it unheld, is a caller error the lock does
// not detect.
#ifndef BASE_MUTEX_LOCK_H_
#define BASE_MUTEX_LOCK_H_

#include <pthread.h>

namespace base {

class MutexLock {
 public:
  MutexLock();
  ~MutexLock();
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Acquire();
  void Release();

  // Whether the mutex was created with the priority-inheritance protocol.
  bool inherits_priority() const { return inherits_priority_; }

 private:
  pthread_mutex_t mutex_;
  bool inherits_priority_ = false;
};

// Holds a MutexLock for the lifetime of the holder.
class AutoAcquire {
 public:
  explicit AutoAcquire(MutexLock* lock) : lock_(lock) { lock_->Acquire(); }
  ~AutoAcquire() { lock_->Release(); }
  AutoAcquire(const AutoAcquire&) = delete;
  AutoAcquire& operator=(const AutoAcquire&) = delete;

 private:
  MutexLock* lock_;
};

}  // namespace base

#endif  // BASE_MUTEX_LOCK_H_
