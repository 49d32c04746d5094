// open(2) and openat(2), repeated while a signal interrupts them: the one
// retrying open of files/. Internal to files/.
#ifndef FILES_OPEN_RETRYING_H_
#define FILES_OPEN_RETRYING_H_

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>

namespace files {

// openat(dir_fd, name, flags, mode) until it is not interrupted; the
// descriptor, or -1 with errno.
inline int OpenAtRetrying(int dir_fd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(dir_fd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The same by a path (relative to the working directory, or absolute).
inline int OpenRetrying(const char* path, int flags, mode_t mode) {
  return OpenAtRetrying(AT_FDCWD, path, flags, mode);
}

}  // namespace files

#endif  // FILES_OPEN_RETRYING_H_
