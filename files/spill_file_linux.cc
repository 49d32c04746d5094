#include "files/spill_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "files/open_retrying.h"

namespace files {
namespace {

constexpr char kDefaultTempDir[] = "/tmp";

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

}  // namespace files
