// Preloaded into the tool (LD_PRELOAD) by the status-line tests: every
// reading of CLOCK_MONOTONIC_COARSE, the clock of the status line, comes
// back one second after the one before, so each call on the line finds its
// redraw interval passed and draws, however fast the machine hashes. Every
// other clock is the real one.
#include <dlfcn.h>
#include <time.h>

#include <atomic>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);

constinit std::atomic<long> coarse_seconds{1};

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
  if (clock == CLOCK_MONOTONIC_COARSE) {
    now->tv_sec = coarse_seconds.fetch_add(1, std::memory_order_relaxed);
    now->tv_nsec = 0;
    return 0;
  }
  static const ClockGettime real =
      reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real(clock, now);
}
