// Preloaded into the tool (LD_PRELOAD) by the package test: every
// pthread_mutex_init(3) fails with EAGAIN, so the tool's first lock, made as
// main begins, fails its check and writes a stack dump. What the dump names
// shows which symbols the installed binary still carries.
#include <errno.h>
#include <pthread.h>
#include <sys/resource.h>

namespace {

// The failed check ends the tool with a trap: no core file is wanted.
__attribute__((constructor)) void NoCoreFile() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

}  // namespace

extern "C" int pthread_mutex_init(pthread_mutex_t*, const pthread_mutexattr_t*) { return EAGAIN; }
