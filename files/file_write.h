// Replacing a file whole (WriteWholeFile), writing to a descriptor that is
// already open (WriteToDescriptor), and the signal-handler side of
// it: the one temporary file that may stand under a name while a write is
// under way, and its removal from a handler of a signal that ends the
// process. Nothing here logs.
#ifndef FILES_FILE_WRITE_H_
#define FILES_FILE_WRITE_H_

#include <cstdint>

#include "files/path.h"

namespace files {

// Replaces the file `path` with the `size` bytes at `data` and returns
// `size`, or -1 on failure with errno set. The bytes go to a new file in the
// same directory (mode 0666 less the file-creation mask), which is given the
// mode, the owner and group where allowed, and the access ACL of the file it
// replaces, flushed to disk and then renamed over `path`; so on failure the
// previous file, if any, is left as it was and no temporary file remains.
// Once the rename is done the write counts as done: the directory is then
// flushed where it can be opened for reading, and a failure of that flush
// changes nothing. What stands at `path` decides:
//   - nothing: the file is made;
//   - a regular file the caller may write: it is replaced;
//   - a symbolic link: the link is replaced, what it leads to left alone,
//     unless it leads to a device, a pipe or a socket (/dev/fd/1 when that
//     is a pipe), or through a directory on a kernel or device file system
//     (/proc/self/fd/1, whatever standard output is): refused, ENXIO;
//   - a device node, a pipe or a socket: refused, ENXIO, never opened;
//   - a directory: refused, EISDIR; a file the caller may not write: EACCES.
// A directory on a kernel or device file system (/dev, /proc, /sys; see
// IsOnSystemFileSystem) is never written in: refused, ENXIO, nothing made
// there. A refused target is left untouched, as is a negative size
// (EINVAL) or a path that ends in a separator (EISDIR). A missing
// directory is not created. With size 0 the result is an empty file.
//
// With `draft` (see FileDraft), the bytes the draft already holds are not
// written again: when the draft was made in the very directory the write
// opens, the write completes the draft with the rest of `data` and goes on
// as above. A draft that cannot be so used is left aside and `data` is
// written whole, with the same outcome.
class FileDraft;
int32_t WriteWholeFile(const FsPath& path, const char* data, int32_t size,
                       FileDraft* draft = nullptr);

// Why WriteWholeFile would refuse a target, as MayWriteWholeFile tells.
enum class WriteRefusal {
  kNone,
  kSystemFileSystem,  // its directory is on a kernel or device file system,
                      // or it is a link that leads into one
  kStream,            // a device, a pipe or a socket, or a link to one
  kDirectory,         // a directory, or a path that ends in a separator
  kDirectoryUnusable,  // its directory cannot be opened or written in: errno
  kFileUnusable,       // what stands there cannot be told, or the caller may
                       // not write it: errno
};

// Whether WriteWholeFile(path, ...) would find nothing in its way if it
// ran now: the directory is there, is no kernel or device file system,
// and this process may make a file in it, and what stands at the name may
// be replaced. Judged by looking only: nothing is made, opened for
// reading or changed. True with *refusal kNone; else false with *refusal
// saying why and errno set as the failing call left it. An early verdict,
// for a caller that would otherwise spend long on the bytes: the write
// itself judges again, and refuses whatever has changed since.
bool MayWriteWholeFile(const FsPath& path, WriteRefusal* refusal);

// The beginning of a file that WriteWholeFile is to write, written ahead
// while the rest is still being made, to an unnamed file (O_TMPFILE) in
// the target's directory, and handed to the disk as it goes: the write at
// the end then has only the rest to write and little to flush. Nothing of
// it is ever seen under a name until that write links it, and a process
// that ends before leaves nothing. The caller keeps every byte all the
// same: a draft that fails, or cannot be opened, is dropped, and the write
// takes the bytes from the caller.
class FileDraft {
 public:
  FileDraft() = default;
  ~FileDraft();
  FileDraft(const FileDraft&) = delete;
  FileDraft& operator=(const FileDraft&) = delete;

  // Makes the unnamed file in the directory of `path`; false, and the
  // draft unused, when that cannot be (no such directory, a file system
  // without unnamed files, a kernel or device file system, where the
  // write would refuse).
  bool Open(const FsPath& path);
  // Writes the next `size` bytes of the file; a failed write drops the
  // draft.
  void Append(const char* data, size_t size);
  bool is_open() const { return fd_ >= 0; }
  // The bytes written so far.
  uint64_t bytes() const { return bytes_; }
  // Whether a write completed this draft, rather than writing whole.
  bool completed() const { return completed_; }
  // Closes the unnamed file, which then vanishes.
  void Drop();
  // For the write that completes it: the draft's descriptor, when it was
  // made in the directory open at `dir` and holds no more than `size`
  // bytes; the descriptor is then the caller's and the draft closed. -1,
  // the draft left as it is, otherwise.
  int HandOverTo(int dir, int32_t size);

 private:
  friend int32_t WriteWholeFile(const FsPath&, const char*, int32_t, FileDraft*);
  int dir_ = -1;  // The directory it was made in, as a bare reference.
  int fd_ = -1;
  uint64_t bytes_ = 0;
  bool completed_ = false;
};

// Writes the `size` bytes at `data` to the open descriptor `fd` as they
// are (a pipe, a terminal, a file: nothing is replaced or flushed), going
// on after short writes and interrupted ones. Returns the bytes written:
// `size`, or fewer with errno set by the write that failed (EPIPE for a
// pipe whose reader is gone, where SIGPIPE is ignored; ENOSPC).
// REQUIRES: size >= 0.
int32_t WriteToDescriptor(int fd, const char* data, int32_t size);

// Removes the named temporary file of the write under way, if there is
// one. Async-signal-safe: it only reads what the write set up before the
// name existed, and calls unlinkat(2). A write whose temporary file has no
// name (O_TMPFILE) leaves nothing to remove until the moment it is linked.
void RemovePendingTemporaryFile();

// Makes later writes use a named temporary file, as where O_TMPFILE is
// not supported, so that tests can reach that way too.
void UseNamedTemporaryFilesForTesting(bool named);

// Makes every later link of a complete unnamed temporary file fail (ENOENT),
// as where /proc is missing and the process may not link a descriptor, so
// that tests can reach the fall-back to a named temporary file.
void FailLinkingUnnamedFilesForTesting(bool fail);

}  // namespace files

#endif  // FILES_FILE_WRITE_H_
