// The signal-handler side of WriteWholeFile (declared in files/file_ops.h):
// the one temporary file that may stand under a name while a write is
// under way, and its removal from a handler of a signal that ends the
// process. Nothing here logs.
#ifndef FILES_FILE_WRITE_H_
#define FILES_FILE_WRITE_H_

namespace files {

// Removes the named temporary file of the write under way, if there is
// one. Async-signal-safe: it only reads what the write set up before the
// name existed, and calls unlink(2). A write whose temporary file has no
// name (O_TMPFILE) leaves nothing to remove until the moment it is linked.
void RemovePendingTemporaryFile();

// Makes later writes use a named temporary file, as where O_TMPFILE is
// not supported, so that tests can reach that way too.
void UseNamedTemporaryFilesForTesting(bool named);

}  // namespace files

#endif  // FILES_FILE_WRITE_H_
