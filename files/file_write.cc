// Writing: the new contents go to a fresh file beside the target, flushed,
// given the mode (and where allowed the owner and group) of the file it
// replaces, then renamed over the target, and the directory is flushed
// too, so that a reader sees the old file or the new one and never a
// truncated mix, and a power cut after success cannot bring back the old
// one. A write cut short (a full disk, a size limit, a killed process)
// leaves the previous file in place and no temporary file behind.
//
// The fresh file is made without a name (O_TMPFILE) where the file system
// allows it, so that a process killed while writing leaves nothing; it is
// linked under a temporary name only when complete, for the rename. Where
// O_TMPFILE is refused it is created under a temporary name, exclusively
// and never through a link. Either way, while a temporary name exists it
// is recorded in a fixed buffer set up before the name is made, so that
// RemovePendingTemporaryFile can unlink it from a signal handler.
#include "files/file_write.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "files/file_ops.h"
#include "files/open_retrying.h"

namespace files {
namespace {

constexpr mode_t kFileMode = 0666;
// Attempts at a temporary name that no other file holds yet.
constexpr int kTempNameAttempts = 100;
// Room kept for the temporary name's prefix and suffix within NAME_MAX.
constexpr size_t kTempLeafBytes = 200;

// The temporary name a signal handler must remove. The text is written
// only while `pending_named` is false, and read only while it is true.
constinit char pending_path[PATH_MAX] = {};
constinit std::atomic<bool> pending_named{false};
constinit std::atomic<bool> named_for_testing{false};

void SetPending(const FsPath& temp) {
  pending_named.store(false);
  if (temp.text().size() >= sizeof(pending_path)) return;  // left to the caller
  memcpy(pending_path, temp.text().c_str(), temp.text().size() + 1);
  pending_named.store(true);
}

void ClearPending() { pending_named.store(false); }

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
// `replaced` is set when the target is a regular file, whose mode and
// owner the new file takes.
bool TargetMayBeReplaced(const FsPath& target, struct stat* status, bool* replaced) {
  *replaced = false;
  if (lstat(target.text().c_str(), status) != 0) return errno == ENOENT;
  if (S_ISDIR(status->st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (S_ISLNK(status->st_mode)) return true;
  *replaced = S_ISREG(status->st_mode);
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

// The owner and group of the file replaced, where this process may give
// them (EPERM is no failure), then its permission bits, so that a file
// its owner made private stays private.
bool TakeOwnerAndMode(int fd, const struct stat& old) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) return false;
  return fchmod(fd, old.st_mode & 0777) == 0;
}

// Flushes the directory that holds `target`, so that the rename lasts.
// A file system that cannot flush a directory (EINVAL) has nothing to do.
bool FlushDirectoryOf(const FsPath& target) {
  const int dir = OpenRetrying(target.ParentDir().text().c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) return false;
  const bool flushed = FlushToDisk(dir) || errno == EINVAL;
  const int saved = errno;
  close(dir);
  errno = saved;
  return flushed;
}

// Closes `fd`, keeping errno. An interrupted close has still released the
// descriptor and counts as done; any other failure may mean lost data.
bool CloseKeepingErrno(int fd) {
  const int saved = errno;
  const bool closed = close(fd) == 0 || errno == EINTR;
  errno = saved;
  return closed;
}

// Gives the complete unnamed file `fd` a temporary name beside `target`
// and renames that over `target`.
bool LinkAndInstall(int fd, const FsPath& target) {
  char proc_path[64];
  snprintf(proc_path, sizeof(proc_path), "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const FsPath temp = TempPathFor(target, attempt);
    SetPending(temp);
    bool linked = linkat(AT_FDCWD, proc_path, AT_FDCWD, temp.text().c_str(),
                         AT_SYMLINK_FOLLOW) == 0;
    if (!linked && errno != EEXIST) {
      linked = linkat(fd, "", AT_FDCWD, temp.text().c_str(), AT_EMPTY_PATH) == 0;
    }
    if (!linked) {
      ClearPending();
      if (errno == EEXIST) continue;
      return false;
    }
    if (rename(temp.text().c_str(), target.text().c_str()) == 0) {
      ClearPending();
      return true;
    }
    const int saved = errno;
    unlink(temp.text().c_str());
    ClearPending();
    errno = saved;
    return false;
  }
  errno = EEXIST;
  return false;
}

// The write through an unnamed file; false with errno EOPNOTSUPP (or
// another errno of open) when the directory cannot hold one, and then
// nothing was made.
bool WriteUnnamed(const FsPath& path, const char* data, int32_t size, const struct stat* old,
                  bool* tried) {
  *tried = false;
  if (named_for_testing.load()) return false;
  const int fd = OpenRetrying(path.ParentDir().text().c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC,
                              kFileMode);
  if (fd < 0) return false;
  *tried = true;
  const bool done = WriteAll(fd, data, size) && FlushToDisk(fd) &&
                    (old == nullptr || TakeOwnerAndMode(fd, *old)) && LinkAndInstall(fd, path);
  return CloseKeepingErrno(fd) && done;
}

bool WriteNamed(const FsPath& path, const char* data, int32_t size, const struct stat* old) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const FsPath temp = TempPathFor(path, attempt);
    // Recorded before the name can exist, so no moment is left uncovered.
    SetPending(temp);
    const int fd = OpenRetrying(temp.text().c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
      ClearPending();
      if (errno == EEXIST) continue;
      return false;
    }
    bool done = WriteAll(fd, data, size) && FlushToDisk(fd) &&
                (old == nullptr || TakeOwnerAndMode(fd, *old));
    done = CloseKeepingErrno(fd) && done && rename(temp.text().c_str(), path.text().c_str()) == 0;
    if (!done) {
      const int saved = errno;
      unlink(temp.text().c_str());
      errno = saved;
    }
    ClearPending();
    return done;
  }
  errno = EEXIST;
  return false;
}

}  // namespace

void RemovePendingTemporaryFile() {
  if (pending_named.load()) unlink(pending_path);
}

void UseNamedTemporaryFilesForTesting(bool named) { named_for_testing.store(named); }

int32_t WriteWholeFile(const FsPath& path, const char* data, int32_t size) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  struct stat old;
  bool replaced;
  if (!TargetMayBeReplaced(path, &old, &replaced)) return -1;
  const struct stat* keep = replaced ? &old : nullptr;
  bool tried;
  bool done = WriteUnnamed(path, data, size, keep, &tried);
  if (!done && !tried) done = WriteNamed(path, data, size, keep);
  if (!done || !FlushDirectoryOf(path)) return -1;
  return size;
}

}  // namespace files
