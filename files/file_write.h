// Replacing a file whole (WriteWholeFile), writing to a descriptor that is
// already open (WriteToDescriptor), and the signal-handler side of
// it: the one temporary file that may stand under a name while a write is
// under way, and its removal from a handler of a signal that ends the
// process. Nothing here logs.
#ifndef FILES_FILE_WRITE_H_
#define FILES_FILE_WRITE_H_

#include <cstdint>
#include <string>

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

// A file written ahead while the rest of it is still being made, to an
// unnamed file (O_TMPFILE) in the target's directory, and handed to the
// disk as it goes. Nothing of it is ever seen under a name until the write
// that completes it links it, and a process that ends before leaves
// nothing. Two ways to use one:
//   - the beginning of what WriteWholeFile is then given whole: the write
//     takes only the rest from the caller, and where the draft cannot be
//     used (it failed, or cannot be opened) takes every byte from the
//     caller;
//   - the whole file, the caller keeping none of it (CompleteDraft): where
//     no unnamed file can be made, Open may make the draft under a
//     temporary name beside the target instead (kNamedTemporary), which is
//     recorded for RemovePendingTemporaryFile before it exists and removed
//     when the draft is dropped; a draft that fails is then the write's
//     failure, with the errno that broke it.
// A draft may also be a spill file (OpenSpill), to be copied to a
// descriptor at the end (CopyDraftTo): standard output, which must get
// nothing unless it gets the whole text.
class FileDraft;
int32_t CompleteDraft(const FsPath& path, FileDraft* draft);
int32_t CopyDraftTo(FileDraft* draft, int fd);

class FileDraft {
 public:
  // What Open makes where the directory cannot hold an unnamed file.
  enum class Fallback {
    kNone,            // nothing: the draft is not used
    kNamedTemporary,  // a file under a temporary name beside the target
  };

  FileDraft() = default;
  ~FileDraft();
  FileDraft(const FileDraft&) = delete;
  FileDraft& operator=(const FileDraft&) = delete;

  // Makes the draft in the directory of `path`: an unnamed file, or with
  // kNamedTemporary one under a temporary name where that cannot be.
  // False, the draft unused and error() set, when neither can be (no such
  // directory, one that may not be written, a kernel or device file system,
  // where the write would refuse).
  bool Open(const FsPath& path, Fallback fallback = Fallback::kNone);
  // Makes the draft an unnamed spill file (files/spill_file.h), to be
  // copied out by CopyDraftTo; false, with error(), when none can be made.
  bool OpenSpill();
  // Writes the next `size` bytes of the file. A failed write drops the
  // draft (it is then not open) and keeps its errno in error(); so does
  // one that would take the draft past 2^31 - 1 bytes (EFBIG).
  void Append(const char* data, size_t size);
  bool is_open() const { return fd_ >= 0; }
  // Whether it stands under a temporary name, and that name (in the
  // directory of the path it was opened for).
  bool is_named() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  // Why it could not be opened or was dropped after a failed write; 0 when
  // neither happened since the last Open.
  int error() const { return error_; }
  // The bytes written so far.
  uint64_t bytes() const { return bytes_; }
  // Whether a write completed this draft, rather than writing whole.
  bool completed() const { return completed_; }
  // Closes the draft, which then vanishes (a named one is removed).
  void Drop();
  // For the write that completes it: the draft's descriptor, when it is an
  // unnamed file made in the directory open at `dir` and holds no more than
  // `size` bytes; the descriptor is then the caller's and the draft closed.
  // -1, the draft left as it is, otherwise.
  int HandOverTo(int dir, int32_t size);

 private:
  friend struct DraftAccess;
  friend int32_t WriteWholeFile(const FsPath&, const char*, int32_t, FileDraft*);
  friend int32_t CompleteDraft(const FsPath&, FileDraft*);
  friend int32_t CopyDraftTo(FileDraft*, int);
  void Fail(int error);

  int dir_ = -1;  // The directory it was made in, as a bare reference.
  int fd_ = -1;
  std::string name_;  // Its temporary name in `dir_`; empty while unnamed.
  uint64_t bytes_ = 0;
  int error_ = 0;
  bool completed_ = false;
};

// Replaces the file `path` with the bytes written to `draft`, which holds
// the whole file, as WriteWholeFile replaces it with bytes given (the same
// checks of the target, the same protection, the flush and the rename), and
// returns their count. The draft's own file is put in place where it was
// made in the directory that `path` names now; where that directory was
// swapped meanwhile, or the unnamed file cannot be linked, its bytes are
// copied to a new file there. -1 with errno on failure, also when the
// draft is not open (it could not be made, or a write to it failed: its
// error()); the previous file is then left as it was. The draft is dropped
// either way, and nothing is left beside the target.
//
// CopyDraftTo writes the bytes of `draft` to the open descriptor `fd`, as
// WriteToDescriptor does, and drops it. Returns the bytes written: all of
// them, or fewer with errno (a draft not open writes nothing, with its
// error()).

// Writes the `size` bytes at `data` to the open descriptor `fd` as they
// are (a pipe, a terminal, a file: nothing is replaced or flushed), going
// on after short writes and interrupted ones. Returns the bytes written:
// `size`, or fewer with errno set by the write that failed (EPIPE for a
// pipe whose reader is gone, where SIGPIPE is ignored; ENOSPC).
// REQUIRES: size >= 0.
int32_t WriteToDescriptor(int fd, const char* data, int32_t size);

// Removes the named temporary file of the write under way and that of a
// named draft, if there are. Async-signal-safe: it only reads what the write set up before the
// name existed, and calls unlinkat(2). A write whose temporary file has no
// name (O_TMPFILE) leaves nothing to remove until the moment it is linked.
void RemovePendingTemporaryFile();

// Makes later writes use a named temporary file, as where O_TMPFILE is
// not supported, so that tests can reach that way too.
void UseNamedTemporaryFilesForTesting(bool named);

// Calls `hook` (null: nothing) whenever a complete temporary file stands
// under its temporary name, just before it is renamed over the target, so
// that tests can end the process in that moment.
void CallBeforeInstallForTesting(void (*hook)());

// Makes every later link of a complete unnamed temporary file fail (ENOENT),
// as where /proc is missing and the process may not link a descriptor, so
// that tests can reach the fall-back to a named temporary file.
void FailLinkingUnnamedFilesForTesting(bool fail);

}  // namespace files

#endif  // FILES_FILE_WRITE_H_
