// The safe open of a file for reading: never anything but a regular file,
// whatever a name points to by the time it is opened.
//
// An entry is first opened as a bare reference (O_PATH, which does not open
// the file itself: no driver's open runs, so no device acts and no pipe's
// writer is woken), its type is read from that descriptor, and only a
// regular file is then opened for reading, through that very reference. So
// a named pipe, a socket or a device such as a copy of /dev/zero is refused
// unopened, also when it was swapped in after a walk saw a file there. A
// caller that already knows an entry's type from a walk asks
// MayOpenWalkedEntry first, so that such an entry costs no call.
//
// In a directory whose entries only the running user or root can change
// (OnlyTrustedChangeEntries), nobody else can swap anything in, so there a
// name is opened for reading at once and its type checked after: two
// calls fewer per file, and no lookup in /proc, which threads queue on.
// There, and only there, a device that the running user or root put in
// place of a file (after a walk saw a file) is opened, then refused; it is
// never read. Who may change a directory is as it was when it was opened.
//
// Nothing here logs: failures come back as false with errno.
#ifndef FILES_SAFE_OPEN_H_
#define FILES_SAFE_OPEN_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace files {

// Whether an entry whose walked status showed `walked_mode` (its st_mode, 0
// when the status could not be read) may be opened for reading. Opening a
// device node can act on the device even without a read (a watchdog arms,
// a tape rewinds), so anything known to be other than a regular file is
// refused before any system call; an unknown type is left to the checks of
// OpenForReading, which also catch an entry swapped after the walk.
bool MayOpenWalkedEntry(mode_t walked_mode);

// How OpenForReading treats a file on a kernel pseudo file system
// (files/pseudo_fs.h).
enum class PseudoFiles {
  kAllowed,
  // Refuse it (ENODEV). The file system is asked only when the file's
  // device differs from `dir_device`, the device of a directory whose
  // file system is already known not to be one; kUnknownDevice asks always.
  kRefused,
};
inline constexpr dev_t kUnknownDevice = static_cast<dev_t>(-1);

// Whether only the user running this process or root can add, remove or
// rename the entries of a directory with this status: it is owned by one
// of them and neither its group nor others may write to it. (Where it has
// an access ACL, the group bits are the ACL's mask, which bounds every
// named user and group, so none of them may write either.)
bool OnlyTrustedChangeEntries(const struct stat& dir_status);

// Who may have swapped the entry named since the caller decided to open
// it: the directory's status tells (OnlyTrustedChangeEntries).
enum class EntrySwaps {
  kByAnyone,
  kOnlyByTrusted,
};

// A regular file open for reading, with its status as it was opened.
// Closes its descriptor on destruction. Movable, not copyable; the
// descriptor may be read by several threads at once (with pread or
// ReadRange, never with read, which would move the shared offset).
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // fstat of the file at open. REQUIRES: is_open().
  const struct stat& status() const { return status_; }
  // Closes the file (keeping errno); is_open() is false after.
  void Close();

 private:
  friend bool OpenForReading(int, const char*, PseudoFiles, dev_t, OpenFile*, EntrySwaps);
  int fd_ = -1;
  struct stat status_ = {};
};

// Opens `name` (a path relative to the directory open at `dir_fd`, or to
// the working directory with AT_FDCWD, or an absolute path; symbolic links
// followed) for reading, into *out. The calls: openat with O_PATH, fstat of
// that reference, the pseudo-file-system check when asked for and needed,
// the open for reading through the reference (the calling thread's
// /proc/thread-self/fd, which serves threads with a descriptor table of
// their own too), a close of the reference. Returns false with errno, *out
// closed, when
//   - it cannot be opened (errno from openat);
//   - it is not a regular file: EISDIR for a directory, ENXIO for a pipe,
//     a socket or a device, none of which is opened (but see kOnlyByTrusted
//     below);
//   - `pseudo` refuses it: ENODEV;
//   - the reopen fails (EACCES for a file that may not be read, ...).
// Where /proc is not mounted the reopen falls back to opening `name` again
// and insists on finding the file the reference showed (same device and
// inode; else ESTALE); only there can a swap in between still open a device.
// The first open that finds no /proc says so for the whole process, so
// later opens go to the fallback at once.
// With EntrySwaps::kOnlyByTrusted, `name` is opened for reading at once
// (not following a link, not waiting on a pipe or a lease), its type and
// file system checked on that descriptor, with the same errors; a name
// that is a symbolic link, or a file under a lease, goes the way above.
// Thread-safe.
bool OpenForReading(int dir_fd, const char* name, PseudoFiles pseudo, dev_t dir_device,
                    OpenFile* out, EntrySwaps swaps = EntrySwaps::kByAnyone);

// Which ways the calling thread's opens have taken since it started.
struct OpenPathsForTesting {
  uint64_t descriptor_dir_opens = 0;   // Attempts to open its /proc descriptor directory.
  uint64_t reopened_by_reference = 0;  // Reopens through /proc.
  uint64_t reopened_by_name = 0;       // Reopens by the name, for want of /proc.
  uint64_t opened_at_once = 0;         // Opens for reading with no reference first.
};
OpenPathsForTesting OpenPathsTakenForTesting();

// Makes later opens look for the descriptor directory at `path` (null: at
// /proc/thread-self/fd again), as though /proc were elsewhere or missing,
// and forgets both what the calling thread held and any failure remembered.
// Call it while no other thread opens files.
void UseDescriptorDirForTesting(const char* path);

// Has every later open call `hook` (null: nothing) between the look at
// its reference and the reopen, where a swap of the name would fall; only
// on the way through a reference. Call it while no other thread opens
// files.
void RunBeforeReopenForTesting(void (*hook)());

}  // namespace files

#endif  // FILES_SAFE_OPEN_H_
