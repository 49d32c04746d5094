// Preloaded into the tool (LD_PRELOAD) by the command-line tests: every
// pthread_create(3) fails with EAGAIN, as under a limit on processes, so a
// run can only go on with its calling thread.
#include <errno.h>
#include <pthread.h>

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
  return EAGAIN;
}
