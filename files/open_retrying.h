// open(2), repeated while a signal interrupts it. Internal to files/.
#ifndef FILES_OPEN_RETRYING_H_
#define FILES_OPEN_RETRYING_H_

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>

namespace files {

inline int OpenRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace files

#endif  // FILES_OPEN_RETRYING_H_
