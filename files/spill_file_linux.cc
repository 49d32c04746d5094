#include "files/spill_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "files/file_write.h"
#include "files/scoped_fd.h"

#include "files/open_retrying.h"

namespace files {
namespace {

// The tool reads no environment, so not $TMPDIR either: /tmp it is.
constexpr char kTempDir[] = "/tmp";
constexpr size_t kSpillChunkBytes = 1 << 16;

// An unnamed file in `dir`: nobody can open it by a name, and whatever
// stands at `dir` (a link to elsewhere, a pseudo file system that refuses
// O_TMPFILE) can give nothing but a new regular file of ours, or fail.
// What was opened is checked all the same.
int OpenUnnamedIn(const char* dir) {
  const int fd = OpenRetrying(dir, O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  struct stat status;
  if (fd >= 0 && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
    CloseKeepingErrno(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace

int OpenSpillFile() {
  int fd = OpenUnnamedIn(kTempDir);
  // In memory as a last resort: the pages are the file's, not the heap's,
  // and go when it is closed.
  if (fd < 0) fd = memfd_create("payload-spill", MFD_CLOEXEC);
  return fd;
}

SpillOutcome SpillFrom(int from, uint64_t max_bytes, int* spill, uint64_t* size) {
  const int fd = OpenSpillFile();
  if (fd < 0) return SpillOutcome::kSpillFailed;
  std::vector<char> chunk(kSpillChunkBytes);
  uint64_t total = 0;
  for (;;) {
    const ssize_t got = read(from, chunk.data(), chunk.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      CloseKeepingErrno(fd);
      return SpillOutcome::kReadFailed;
    }
    if (total + static_cast<uint64_t>(got) > max_bytes) {
      CloseKeepingErrno(fd);
      return SpillOutcome::kTooLong;
    }
    if (WriteToDescriptor(fd, chunk.data(), static_cast<int32_t>(got)) != got) {
      CloseKeepingErrno(fd);
      return SpillOutcome::kSpillFailed;
    }
    total += static_cast<uint64_t>(got);
  }
  *spill = fd;
  *size = total;
  return SpillOutcome::kDone;
}

}  // namespace files
