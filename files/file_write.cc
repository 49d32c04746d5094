// Writing: the new contents go to a fresh file beside the target, created
// exclusively and never through a link, flushed, then renamed over the
// target, so that a reader sees the old file or the new one and never a
// truncated mix; a write cut short (a full disk, a size limit, a killed
// process) leaves the previous file in place.
#include "files/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "files/open_retrying.h"

namespace files {
namespace {

constexpr mode_t kFileMode = 0666;
// Attempts at a temporary name that no other file holds yet.
constexpr int kTempNameAttempts = 100;
// Room kept for the temporary name's prefix and suffix within NAME_MAX.
constexpr size_t kTempLeafBytes = 200;

// A name for the temporary file beside `target` that is not yet taken when
// this process tries it; `attempt` varies it.
FsPath TempPathFor(const FsPath& target, int attempt) {
  static std::atomic<uint32_t> sequence{0};
  std::string leaf = target.LeafName().text();
  if (leaf.size() > kTempLeafBytes) leaf.resize(kTempLeafBytes);
  std::string name = ".";
  name += leaf;
  name += '.';
  name += std::to_string(getpid());
  name += '-';
  name += std::to_string(sequence.fetch_add(1));
  name += '-';
  name += std::to_string(attempt);
  name += ".tmp";
  return target.ParentDir().Join(name);
}

// The checks that creating or truncating the target in place would make:
// an existing directory, or a file the caller may not write, is refused. A
// symbolic link is acceptable because it is replaced, not written through.
bool TargetMayBeReplaced(const FsPath& target) {
  struct stat status;
  if (lstat(target.text().c_str(), &status) != 0) return errno == ENOENT;
  if (S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (S_ISLNK(status.st_mode)) return true;
  return faccessat(AT_FDCWD, target.text().c_str(), W_OK, AT_EACCESS) == 0;
}

bool WriteAll(int fd, const char* data, int32_t size) {
  int32_t written = 0;
  while (written < size) {
    const ssize_t count = write(fd, data + written, static_cast<size_t>(size - written));
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count == 0) {  // No progress and no error: give up rather than spin.
      errno = EIO;
      return false;
    }
    written += static_cast<int32_t>(count);
  }
  return true;
}

bool FlushToDisk(int fd) {
  int result;
  do {
    result = fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Writes, flushes and closes the fresh file `fd`, then renames it over
// `target`. Takes ownership of `fd`.
bool FillAndInstall(int fd, const FsPath& temp, const FsPath& target, const char* data,
                    int32_t size) {
  if (!WriteAll(fd, data, size) || !FlushToDisk(fd)) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  // An interrupted close has still released the descriptor and counts as
  // done; any other failure may mean lost data.
  if (close(fd) != 0 && errno != EINTR) return false;
  return rename(temp.text().c_str(), target.text().c_str()) == 0;
}

}  // namespace

int32_t WriteWholeFile(const FsPath& path, const char* data, int32_t size) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  if (!TargetMayBeReplaced(path)) return -1;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const FsPath temp = TempPathFor(path, attempt);
    const int fd = OpenRetrying(temp.text().c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (FillAndInstall(fd, temp, path, data, size)) return size;
    const int saved = errno;
    unlink(temp.text().c_str());
    errno = saved;
    return -1;
  }
  return -1;
}

}  // namespace files
