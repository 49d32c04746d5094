#include "files/spill_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "files/file_write.h"
#include "files/scoped_fd.h"

#include "files/open_retrying.h"

namespace files {
namespace {

constexpr char kDefaultTempDir[] = "/tmp";
constexpr size_t kSpillChunkBytes = 1 << 16;

int OpenUnnamedIn(const char* dir) {
  return OpenRetrying(dir, O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
}

}  // namespace

int OpenSpillFile() {
  const char* dir = getenv("TMPDIR");
  int fd = -1;
  if (dir != nullptr && dir[0] == '/') fd = OpenUnnamedIn(dir);
  if (fd < 0) fd = OpenUnnamedIn(kDefaultTempDir);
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
