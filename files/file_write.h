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
//     unless it leads to a device, a pipe or a socket (/dev/stdout when
//     that is a pipe): refused, ENXIO;
//   - a device node, a pipe or a socket: refused, ENXIO, never opened;
//   - a directory: refused, EISDIR; a file the caller may not write: EACCES.
// A refused target is left untouched, as is a negative size (EINVAL) or a
// path that ends in a separator (EISDIR). A missing directory is not
// created. With size 0 the result is an empty file.
int32_t WriteWholeFile(const FsPath& path, const char* data, int32_t size);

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
