// Closing descriptors without disturbing errno: a failure path closes what
// it opened and still reports the errno of the call that failed, and a
// descriptor held for a scope is closed on every way out of it.
#ifndef FILES_SCOPED_FD_H_
#define FILES_SCOPED_FD_H_

#include <errno.h>
#include <unistd.h>

namespace files {

// Closes `fd`, keeping errno. Returns whether the descriptor is released
// without a failure: an interrupted close has still released it (Linux
// never repeats one), while any other failure may mean lost written data.
inline bool CloseKeepingErrno(int fd) {
  const int saved = errno;
  const bool closed = close(fd) == 0 || errno == EINTR;
  errno = saved;
  return closed;
}

// Owns a descriptor (or -1) and closes it on scope exit, keeping errno.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) CloseKeepingErrno(fd_);
  }
  int get() const { return fd_; }

 private:
  const int fd_;
};

}  // namespace files

#endif  // FILES_SCOPED_FD_H_
