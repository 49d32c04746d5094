// Test helper: everything that can be read from a descriptor now. A regular
// file is read from its start whatever its offset; a pipe or terminal is read
// until end of file, or until it would block when it is non-blocking.
#ifndef LOGGING_READ_FD_FOR_TESTING_H_
#define LOGGING_READ_FD_FOR_TESTING_H_

#include <unistd.h>

#include <cerrno>
#include <string>

namespace logging {

inline std::string ReadFdForTesting(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == ESPIPE) got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  return text;
}

}  // namespace logging

#endif  // LOGGING_READ_FD_FOR_TESTING_H_
