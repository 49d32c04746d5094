// The mount table of this process is /proc/self/mountinfo, whose points
// are seen from the process's own root and mount namespace.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "mpi/mounts_below.h"

namespace payload {
namespace mpi {

bool OwnMountsBelowWorkingDir(std::string* mounts) {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string table;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    if (got == 0) break;
    table.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  *mounts = MountsBelow(table, cwd);
  return true;
}

}  // namespace mpi
}  // namespace payload
