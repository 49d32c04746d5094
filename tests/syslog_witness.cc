// Preloaded into the tool (LD_PRELOAD) by the system-log test: every
// openlog(3) appends its identity, one per line, to the file named by
// SYSLOG_WITNESS, then hands on to the real openlog. What the tool would
// put in the system log is seen without reading the system log.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

namespace {

using OpenLog = void (*)(const char*, int, int);

}  // namespace

extern "C" void openlog(const char* ident, int option, int facility) {
  const char* witness = getenv("SYSLOG_WITNESS");
  if (witness != nullptr) {
    const int fd = open(witness, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const char* text = ident != nullptr ? ident : "(null)";
      if (write(fd, text, strlen(text)) < 0 || write(fd, "\n", 1) < 0) {
        // The test sees the missing line.
      }
      close(fd);
    }
  }
  static const OpenLog real = reinterpret_cast<OpenLog>(dlsym(RTLD_NEXT, "openlog"));
  if (real != nullptr) real(ident, option, facility);
}
