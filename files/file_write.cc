// Writing: the target's directory is opened once, and everything after
// that goes through its descriptor: the look at what stands at the target's
// name, the fresh file beside it, its temporary name and the rename. So a
// directory renamed or swapped meanwhile cannot send any step elsewhere.
// The fresh file gets the protection of the file it replaces (owner and
// group where allowed, permission bits, access ACL), is flushed, and is
// then renamed over the target, so that a reader sees the old file or the
// new one and never a truncated mix. A write cut short (a full disk, a size
// limit, a killed process) leaves the previous file in place and no
// temporary file behind.
//
// The fresh file is made without a name (O_TMPFILE) where the file system
// allows it, so that a process killed while writing leaves nothing; it is
// linked under a temporary name only when complete, for the rename. Where
// O_TMPFILE is refused, or the complete file cannot be linked (without
// /proc, linking a descriptor needs a privilege on older kernels), the
// bytes go to a file created under a temporary name, exclusively and never
// through a link. Either way, while a temporary name exists it is recorded
// (the directory's descriptor and the name, in a fixed buffer) before the
// name is made, so that RemovePendingTemporaryFile can unlink it from a
// signal handler.
#include "files/file_write.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <string>

#include "files/open_retrying.h"
#include "files/pseudo_fs.h"
#include "files/scoped_fd.h"

namespace files {
namespace {

constexpr mode_t kFileMode = 0666;
// Attempts at a temporary name that no other file holds yet.
constexpr int kTempNameAttempts = 100;
// Room kept for the temporary name's prefix and suffix within NAME_MAX.
constexpr size_t kTempLeafBytes = 200;
// Attempts at reading an ACL that keeps growing between its size and its
// bytes.
constexpr int kAclReadAttempts = 3;
constexpr char kAccessAcl[] = "system.posix_acl_access";

// The temporary name a signal handler must remove, in the directory open
// at `pending_dir`. The name is written only while `pending_dir` is -1, and
// read only while it is not.
constinit char pending_name[NAME_MAX + 1] = {};
constinit std::atomic<int> pending_dir{-1};
constinit std::atomic<bool> named_for_testing{false};
constinit std::atomic<bool> link_fails_for_testing{false};

void SetPending(int dir, const std::string& name) {
  pending_dir.store(-1);
  // Temporary names are made to fit (see TempName); one that did not would
  // simply not be removed by a handler.
  if (name.size() >= sizeof(pending_name)) return;
  memcpy(pending_name, name.c_str(), name.size() + 1);
  pending_dir.store(dir);
}

void ClearPending() { pending_dir.store(-1); }

// Unlinks the temporary `name` in `dir` and forgets it, keeping errno.
void RemoveTemporary(int dir, const std::string& name) {
  const int saved = errno;
  unlinkat(dir, name.c_str(), 0);
  ClearPending();
  errno = saved;
}

// A name for the temporary file beside the target `leaf` that is not yet
// taken when this process tries it; `attempt` varies it.
std::string TempName(const std::string& leaf, int attempt) {
  static std::atomic<uint32_t> sequence{0};
  std::string name = ".";
  name.append(leaf, 0, kTempLeafBytes);
  name += '.';
  name += std::to_string(getpid());
  name += '-';
  name += std::to_string(sequence.fetch_add(1));
  name += '-';
  name += std::to_string(attempt);
  name += ".tmp";
  return name;
}

bool IsDeviceOrPipeOrSocket(mode_t mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// Links followed, at most, to tell where a link at the target leads: the
// kernel's own bound for one path.
constexpr int kMaxLinkHops = 40;

// Whether the symbolic link `name` in `dir`, or any link it leads to in
// turn, is a name in a directory on a kernel or device file system
// (/dev/stdout, /proc/self/fd/1). Such a link is a name of something the
// system serves, not of a stored file: /proc/self/fd/1 leads to whatever
// standard output is, a regular file included, and replacing the link
// through which it was named is never what was meant. Each hop's text is
// read, its directory opened as a bare reference and looked at; a hop
// whose directory cannot be opened leads nowhere, and is no such name.
// Nothing is opened for reading.
bool LinkLeadsIntoSystemFileSystem(int dir, const std::string& name) {
  int held = -1;  // the directory of the current hop, once it is not `dir`
  int at = dir;
  std::string leaf = name;
  bool leads_in = false;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    char text[PATH_MAX];
    const ssize_t length = readlinkat(at, leaf.c_str(), text, sizeof(text));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(text)) break;
    const FsPath target(std::string(text, static_cast<size_t>(length)));
    const std::string target_leaf = target.LeafName().text();
    // A link to a directory ("/proc/self/fd/", "..") is judged by that
    // directory itself.
    const bool names_directory = target_leaf.empty() || target_leaf == "." ||
                                 target_leaf == ".." || target.text().back() == kPathSeparator;
    const std::string opened = names_directory ? target.text() : target.ParentDir().text();
    const int next = OpenAtRetrying(at, opened.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (next < 0) break;
    struct stat status;
    leads_in = IsOnSystemFileSystem(next);
    if (leads_in || names_directory ||
        fstatat(next, target_leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(status.st_mode)) {
      CloseKeepingErrno(next);
      break;
    }
    if (held >= 0) CloseKeepingErrno(held);
    held = next;
    at = held;
    leaf = target_leaf;
  }
  if (held >= 0) CloseKeepingErrno(held);
  return leads_in;
}

// What may be done with the entry `name` of the directory `dir`, looked
// at without following it.
enum class EntryVerdict {
  kReplace,    // nothing there, a regular file the caller may write, a link
  kSystem,     // a link that leads into a kernel or device file system
  kStream,     // a device, a pipe or a socket, or a link to one
  kDirectory,  // a directory
  kFailed,     // it cannot be told, or the file may not be written: errno
};

// Whether the entry `name` of the directory `dir` may be replaced, looked
// at without following it: nothing there, a regular file the caller may
// write (*regular set, *status its status), or a symbolic link. A device
// node, a pipe or a socket is refused: replacing /dev/null by a file would
// break it for every program. So is a link that leads to one, since such
// a link is a name of that device or pipe (/dev/fd/1 when that is a pipe),
// and a link that leads into a kernel or device file system, whatever it
// reaches there (/proc/self/fd/1 when standard output is a file). A link
// that leads nowhere, or to anything else, is replaced, what it leads to
// left alone. A directory is refused.
EntryVerdict JudgeEntry(int dir, const std::string& name, struct stat* status, bool* regular) {
  *regular = false;
  if (fstatat(dir, name.c_str(), status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? EntryVerdict::kReplace : EntryVerdict::kFailed;
  }
  if (S_ISDIR(status->st_mode)) return EntryVerdict::kDirectory;
  if (S_ISLNK(status->st_mode)) {
    if (LinkLeadsIntoSystemFileSystem(dir, name)) return EntryVerdict::kSystem;
    struct stat led_to;  // a stat, which opens nothing, not even a pipe
    if (fstatat(dir, name.c_str(), &led_to, 0) == 0 && IsDeviceOrPipeOrSocket(led_to.st_mode)) {
      return EntryVerdict::kStream;
    }
    return EntryVerdict::kReplace;
  }
  if (!S_ISREG(status->st_mode)) return EntryVerdict::kStream;
  *regular = true;
  return faccessat(dir, name.c_str(), W_OK, AT_EACCESS) == 0 ? EntryVerdict::kReplace
                                                              : EntryVerdict::kFailed;
}

// JudgeEntry as a result with errno: ENXIO for what is the system's or a
// stream, EISDIR for a directory.
bool MayReplace(int dir, const std::string& name, struct stat* status, bool* regular) {
  switch (JudgeEntry(dir, name, status, regular)) {
    case EntryVerdict::kReplace:
      return true;
    case EntryVerdict::kSystem:
    case EntryVerdict::kStream:
      errno = ENXIO;
      return false;
    case EntryVerdict::kDirectory:
      errno = EISDIR;
      return false;
    case EntryVerdict::kFailed:
      return false;
  }
  return false;
}

// The access ACL of the file at `path` (not followed if a link) into *acl;
// empty when it has none. False with errno when it cannot be told.
bool ReadAccessAclAt(const char* path, std::string* acl) {
  for (int attempt = 0; attempt < kAclReadAttempts; ++attempt) {
    acl->clear();
    const ssize_t size = lgetxattr(path, kAccessAcl, nullptr, 0);
    if (size < 0) return errno == ENODATA || errno == EOPNOTSUPP;
    acl->resize(static_cast<size_t>(size));
    const ssize_t got = lgetxattr(path, kAccessAcl, acl->data(), acl->size());
    if (got >= 0) {
      acl->resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return errno == ENODATA || errno == EOPNOTSUPP;
  }
  return false;
}

// The access ACL of the regular file `name` in the directory `dir`, read
// through the directory's descriptor where /proc serves that, else by
// `path`, the name the caller gave. False with errno when neither way can
// tell: a file whose protection is unknown is not replaced.
bool ReadAccessAcl(int dir, const std::string& name, const FsPath& path, std::string* acl) {
  const std::string via_dir = "/proc/thread-self/fd/" + std::to_string(dir) + "/" + name;
  if (ReadAccessAclAt(via_dir.c_str(), acl)) return true;
  if (ReadAccessAclAt(path.text().c_str(), acl)) return true;
  // Gone since it was looked at: there is nothing left to protect.
  return errno == ENOENT;
}

// What protected the file being replaced, handed on to its successor.
struct Protection {
  struct stat status;
  std::string acl;  // its access ACL; empty for none
};

// Gives the new file `fd` the protection of the file it replaces: the owner
// and group where this process may give them (EPERM is no failure), the
// permission bits, and the access ACL, or none when the old file had none
// (a default ACL of the directory may have handed one down). So a file its
// owner made private stays private, also when only its ACL says so.
bool TakeProtection(int fd, const Protection& old) {
  if (fchown(fd, old.status.st_uid, old.status.st_gid) != 0 && errno != EPERM) return false;
  if (fchmod(fd, old.status.st_mode & 0777) != 0) return false;
  if (!old.acl.empty()) return fsetxattr(fd, kAccessAcl, old.acl.data(), old.acl.size(), 0) == 0;
  return fremovexattr(fd, kAccessAcl) == 0 || errno == ENODATA || errno == EOPNOTSUPP;
}

bool WriteAll(int fd, const char* data, int32_t size) {
  return WriteToDescriptor(fd, data, size) == size;
}

bool FlushToDisk(int fd) {
  int result;
  do {
    result = fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// The contents and the protection, then the flush, so that what reaches
// the disk is the file as it will be seen.
bool FillFile(int fd, const char* data, int32_t size, const Protection* old) {
  return WriteAll(fd, data, size) && (old == nullptr || TakeProtection(fd, *old)) &&
         FlushToDisk(fd);
}

// Renames the complete temporary file `temp` over `leaf`, both in `dir`,
// once `leaf` is still something that may be replaced; else, or when the
// rename fails, removes `temp`. The second look narrows the moment in which
// a device could be swapped in to the one before the rename; whoever can
// put an entry into the directory then could as well remove it.
bool Install(int dir, const std::string& temp, const std::string& leaf) {
  struct stat status;
  bool regular;
  if (!MayReplace(dir, leaf, &status, &regular) ||
      renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0) {
    RemoveTemporary(dir, temp);
    return false;
  }
  ClearPending();
  return true;
}

// Gives the complete unnamed file `fd` a free temporary name in `dir`, into
// *temp, recorded as pending before it exists. False with errno when it
// cannot be linked.
bool LinkUnnamed(int fd, int dir, const std::string& leaf, std::string* temp) {
  if (link_fails_for_testing.load()) {
    errno = ENOENT;
    return false;
  }
  char proc_path[64];
  snprintf(proc_path, sizeof(proc_path), "/proc/thread-self/fd/%d", fd);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    *temp = TempName(leaf, attempt);
    SetPending(dir, *temp);
    bool linked = linkat(AT_FDCWD, proc_path, dir, temp->c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!linked && errno != EEXIST) linked = linkat(fd, "", dir, temp->c_str(), AT_EMPTY_PATH) == 0;
    if (linked) return true;
    ClearPending();
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

enum class Outcome { kDone, kFailed, kUseNamed };

// Completes the unnamed file `fd`, which is closed here, with the `size`
// bytes at `data`, links it and renames it over `leaf`. kUseNamed, with
// nothing left of it, when the complete file cannot be linked.
Outcome CompleteUnnamed(int fd, int dir, const std::string& leaf, const char* data, int32_t size,
                        const Protection* old) {
  if (!FillFile(fd, data, size, old)) {
    CloseKeepingErrno(fd);
    return Outcome::kFailed;
  }
  std::string temp;
  const bool linked = LinkUnnamed(fd, dir, leaf, &temp);
  // Closing the unlinked file drops it: nothing is left to remove.
  if (!CloseKeepingErrno(fd)) {
    if (linked) RemoveTemporary(dir, temp);
    return Outcome::kFailed;
  }
  if (!linked) return Outcome::kUseNamed;
  return Install(dir, temp, leaf) ? Outcome::kDone : Outcome::kFailed;
}

// The unnamed file a write makes in `dir`; -1 where it cannot be made.
int OpenUnnamed(int dir) {
  if (named_for_testing.load()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return OpenAtRetrying(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, kFileMode);
}

// The write through an unnamed file. kUseNamed, with nothing left of it,
// when the directory cannot hold one or the complete file cannot be linked.
Outcome WriteUnnamed(int dir, const std::string& leaf, const char* data, int32_t size,
                     const Protection* old) {
  const int fd = OpenUnnamed(dir);
  if (fd < 0) return Outcome::kUseNamed;
  return CompleteUnnamed(fd, dir, leaf, data, size, old);
}

// Whether the directories open at `a` and `b` are one.
bool SameDirectory(int a, int b) {
  struct stat first;
  struct stat second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

bool WriteNamed(int dir, const std::string& leaf, const char* data, int32_t size,
                const Protection* old) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::string temp = TempName(leaf, attempt);
    // Recorded before the name can exist, so no moment is left uncovered.
    SetPending(dir, temp);
    const int fd = OpenAtRetrying(dir, temp.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
      ClearPending();
      if (errno == EEXIST) continue;
      return false;
    }
    const bool filled = FillFile(fd, data, size, old);
    if (!CloseKeepingErrno(fd) || !filled) {
      RemoveTemporary(dir, temp);
      return false;
    }
    return Install(dir, temp, leaf);
  }
  errno = EEXIST;
  return false;
}

// Opens the directory `path` to write into: for reading where allowed, so
// that it can be flushed (*readable set), else as a bare reference, which
// serves every step but the flush. -1 with errno when it cannot be opened.
int OpenDirectory(const FsPath& path, bool* readable) {
  *readable = true;
  const int dir = OpenRetrying(path.text().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir >= 0) return dir;
  *readable = false;
  return OpenRetrying(path.text().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}

// WriteWholeFile with the target's directory open at `dir`.
bool WriteInto(int dir, bool readable, const FsPath& path, const char* data, int32_t size,
               FileDraft* draft, bool* completed_draft) {
  const std::string leaf = path.LeafName().text();
  Protection old;
  bool regular;
  // Never into a kernel or device file system, whatever was found there
  // before the walk.
  if (IsOnSystemFileSystem(dir)) {
    errno = ENXIO;
    return false;
  }
  if (!MayReplace(dir, leaf, &old.status, &regular)) return false;
  if (regular && !ReadAccessAcl(dir, leaf, path, &old.acl)) return false;
  const Protection* keep = regular ? &old : nullptr;
  Outcome outcome;
  const int32_t drafted = draft != nullptr ? static_cast<int32_t>(draft->bytes()) : 0;
  const int drafted_fd = draft != nullptr ? draft->HandOverTo(dir, size) : -1;
  if (drafted_fd >= 0) {
    // The draft holds the beginning of `data`: it is completed with the
    // rest.
    outcome = CompleteUnnamed(drafted_fd, dir, leaf, data + drafted, size - drafted, keep);
    *completed_draft = outcome == Outcome::kDone;
  } else {
    outcome = WriteUnnamed(dir, leaf, data, size, keep);
  }
  if (outcome == Outcome::kUseNamed) {
    outcome = WriteNamed(dir, leaf, data, size, keep) ? Outcome::kDone : Outcome::kFailed;
  }
  if (outcome != Outcome::kDone) return false;
  // The rename is done: every reader now sees the new file, complete and
  // flushed with its protection. The flush of the directory only makes the
  // rename itself last through a power cut; without it (a directory that
  // may be written and searched but not read cannot be opened to flush, or
  // the flush fails) a power cut can bring back the old file, whole, but
  // never a mix. So the write is done whatever the flush gives.
  if (readable) FlushToDisk(dir);
  return true;
}

}  // namespace

FileDraft::~FileDraft() { Drop(); }

bool FileDraft::Open(const FsPath& path) {
  Drop();
  completed_ = false;
  if (path.is_empty() || path.text().back() == kPathSeparator) return false;
  dir_ = OpenRetrying(path.ParentDir().text().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir_ >= 0 && !IsOnSystemFileSystem(dir_)) fd_ = OpenUnnamed(dir_);
  if (fd_ < 0) Drop();
  return is_open();
}

void FileDraft::Append(const char* data, size_t size) {
  if (!is_open()) return;
  // Never more than a whole-file write takes, which is all a draft is for.
  if (bytes_ + size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
      WriteToDescriptor(fd_, data, static_cast<int32_t>(size)) != static_cast<int32_t>(size)) {
    Drop();
    return;
  }
  // On its way to the disk now, so that the flush at the end has little
  // left to wait for; a hint, whose failure changes nothing.
  sync_file_range(fd_, static_cast<off_t>(bytes_), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
  bytes_ += size;
}

int FileDraft::HandOverTo(int dir, int32_t size) {
  if (!is_open() || size < 0 || bytes_ > static_cast<uint64_t>(size) || !SameDirectory(dir_, dir)) {
    return -1;
  }
  const int fd = fd_;
  fd_ = -1;
  Drop();
  return fd;
}

void FileDraft::Drop() {
  if (fd_ >= 0) CloseKeepingErrno(fd_);
  if (dir_ >= 0) CloseKeepingErrno(dir_);
  fd_ = -1;
  dir_ = -1;
  bytes_ = 0;
}

void RemovePendingTemporaryFile() {
  const int dir = pending_dir.load();
  if (dir >= 0) unlinkat(dir, pending_name, 0);
}

void UseNamedTemporaryFilesForTesting(bool named) { named_for_testing.store(named); }

void FailLinkingUnnamedFilesForTesting(bool fail) { link_fails_for_testing.store(fail); }

int32_t WriteToDescriptor(int fd, const char* data, int32_t size) {
  int32_t written = 0;
  while (written < size) {
    const ssize_t count = write(fd, data + written, static_cast<size_t>(size - written));
    if (count < 0) {
      if (errno == EINTR) continue;
      return written;
    }
    if (count == 0) {  // No progress and no error: give up rather than spin.
      errno = EIO;
      return written;
    }
    written += static_cast<int32_t>(count);
  }
  return written;
}

bool MayWriteWholeFile(const FsPath& path, WriteRefusal* refusal) {
  *refusal = WriteRefusal::kNone;
  if (path.is_empty()) {
    errno = ENOENT;
    *refusal = WriteRefusal::kFileUnusable;
    return false;
  }
  if (path.text().back() == kPathSeparator) {
    errno = EISDIR;
    *refusal = WriteRefusal::kDirectory;
    return false;
  }
  const int dir =
      OpenRetrying(path.ParentDir().text().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) {
    *refusal = WriteRefusal::kDirectoryUnusable;
    return false;
  }
  struct stat status;
  bool regular;
  if (IsOnSystemFileSystem(dir)) {
    errno = ENXIO;
    *refusal = WriteRefusal::kSystemFileSystem;
  } else if (faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    // The fresh file and its rename both need to write in the directory.
    *refusal = WriteRefusal::kDirectoryUnusable;
  } else {
    switch (JudgeEntry(dir, path.LeafName().text(), &status, &regular)) {
      case EntryVerdict::kReplace:
        break;
      case EntryVerdict::kSystem:
        errno = ENXIO;
        *refusal = WriteRefusal::kSystemFileSystem;
        break;
      case EntryVerdict::kStream:
        errno = ENXIO;
        *refusal = WriteRefusal::kStream;
        break;
      case EntryVerdict::kDirectory:
        errno = EISDIR;
        *refusal = WriteRefusal::kDirectory;
        break;
      case EntryVerdict::kFailed:
        *refusal = WriteRefusal::kFileUnusable;
        break;
    }
  }
  CloseKeepingErrno(dir);
  return *refusal == WriteRefusal::kNone;
}

int32_t WriteWholeFile(const FsPath& path, const char* data, int32_t size, FileDraft* draft) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  if (path.is_empty()) {
    errno = ENOENT;
    return -1;
  }
  if (path.text().back() == kPathSeparator) {  // names a directory
    errno = EISDIR;
    return -1;
  }
  bool readable;
  const int dir = OpenDirectory(path.ParentDir(), &readable);
  if (dir < 0) return -1;
  bool completed_draft = false;
  const bool done = WriteInto(dir, readable, path, data, size, draft, &completed_draft);
  if (draft != nullptr) draft->completed_ = completed_draft;
  const int saved = errno;
  close(dir);
  errno = saved;
  return done ? size : -1;
}

}  // namespace files
