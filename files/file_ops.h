// Whole-file utilities over FsPath: the working directory, path resolution,
// directory creation with its ancestors, reading a file in bounded chunks
// or whole, and replacing a file with new contents.
//
// Nothing here logs: every failure comes back through the result (false,
// the empty path, a null stream, -1) with errno as the failing call left it,
// and the caller decides what to say. System calls interrupted by a signal
// are repeated where a repeat is safe (open, fopen, read, write, fcntl
// F_SETFD, fsync).
//
// Reading never blocks and never runs forever: only regular files are read,
// as the opened descriptor shows them, so a named pipe, a socket or a device
// such as a copy of /dev/zero found in a tree is refused like an unreadable
// file. A caller that already knows an entry's type from a walk asks
// MayOpenWalkedEntry first, so that such an entry is not even opened. Writing never goes through a symbolic link and never leaves a
// half-written file under the target's name.
#ifndef FILES_FILE_OPS_H_
#define FILES_FILE_OPS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "files/path.h"

namespace files {

// The size of the read buffer: each chunk handed on holds at most this many
// bytes.
inline constexpr size_t kReadChunkBytes = 65536;

// Sets *out to the working directory and returns true. On failure returns
// false and leaves *out alone.
bool QueryWorkingDir(FsPath* out);

// The absolute form of `path`, free of ".", ".." and symbolic links; empty
// when it cannot be resolved (for instance when it does not exist).
FsPath ResolvePath(const FsPath& path);

// Creates `path` and each missing ancestor, from the topmost down, with mode
// 0700 (less the file-creation mask). A directory that appears meanwhile
// (made by another process) counts as made. Returns true when `path` is a
// directory at the end; on false the directories made so far stay.
bool MakeDirectories(const FsPath& path);

// fopen(3) of `path` with `mode`, repeated while interrupted, the stream
// marked close-on-exec. Null on failure. Opens whatever the path names,
// so a named pipe without a writer blocks here; readers of tree contents
// use ReadFileChunks instead.
FILE* OpenStdioStream(const FsPath& path, const char* mode);

// Whether an entry whose walked status showed `walked_mode` (its st_mode, 0
// when the status could not be read) may be opened for reading. Opening a
// device node can act on the device even without a read (a watchdog arms,
// a tape rewinds), so anything known to be other than a regular file is
// refused before any system call; an unknown type is left to the checks of
// ReadFileChunks, which also catch an entry swapped after the walk.
bool MayOpenWalkedEntry(mode_t walked_mode);

// Receives each chunk of a file, in order: `size` bytes at `data`, with
// 0 < size <= kReadChunkBytes. The bytes are valid only during the call.
using ChunkConsumer = std::function<void(const char* data, size_t size)>;

// What a read saw of the file besides its bytes.
struct ReadReport {
  // Bytes handed to the consumer; the file's length when the read succeeded.
  uint64_t bytes_read = 0;
  // The file's size, modification time or change time differed between the
  // moment it was opened and the end of the read, so the bytes handed on
  // may mix old and new contents.
  bool changed_while_read = false;
};

// Where the chunks handed to a consumer may live.
enum class ChunkSource {
  // In a buffer of the reader's, filled by read(2).
  kCopiesOnly,
  // For a regular file of 1 MiB or more (and no more than the limit), in a
  // read-only mapping of the file itself, which spares a copy per byte, as
  // long as the guard below is this process's SIGBUS action (it is
  // installed at the first such read). If the file is cut short meanwhile,
  // touching a byte that is gone faults; the guard puts zero bytes in their
  // place and lets the consumer run on, and the read then fails. The
  // consumer is never left mid-call, so it may do anything a consumer of
  // copies may, but for one thing: the bytes are guarded only on the
  // thread that called ReadFileChunks. A byte touched on another thread
  // after the file lost it ends the process with SIGBUS, as it would
  // without the guard. When no mapping can be made the file is read with
  // read(2).
  kMappingAllowed,
};

// Makes the SIGBUS guard of mapped reads this process's SIGBUS action, once;
// later calls change nothing. Returns whether the guard is in place. The
// first read that may map calls it, but a program that starts threads
// should call it before, so that the action is set while one thread runs.
// The guard takes SIGBUS for the whole process, replacing whatever action
// was set (none is chained to): a fault in a window that the faulting
// thread is reading in place is absorbed, and any other SIGBUS, raised or
// from a fault, ends the process with the default action, as it would with
// no guard. Whoever sets another SIGBUS action afterwards turns mapping
// off: reads then check the action and copy.
bool InstallMappedReadGuard();

// How many faults in its mapped windows the guard has absorbed on the
// calling thread since it started: tests tell from it that the fault path
// was taken.
uint64_t AbsorbedBusFaultsForTesting();

// Reads `path` from its start to its end, handing each chunk to `consume`.
// Returns true when the whole file was read and it held at most `max_bytes`
// bytes. Returns false, having called nothing or handed on only part of the
// file, when
//   - the path has a parent reference (see FsPath::HasParentReference);
//     then no system call is made;
//   - it cannot be opened, or is not a regular file once opened (pipes,
//     sockets, devices and directories are refused without reading);
//   - a read fails, or the file is cut short under a mapping (it lost
//     bytes that a mapped window had handed on, or was about to): the
//     chunks before it have been handed on, the last of them possibly
//     with zeros for the bytes that were lost, and errno is EIO;
//   - the file holds more than `max_bytes` bytes: exactly the first
//     `max_bytes` have been handed on.
// A file is read to its end as read(2) reports it, with one shortcut: once
// as many bytes as its size at open (when not 0) have come, a status that
// still shows that size counts as the end. So a file that grew meanwhile is
// read on to its new end, and the limit holds against what it grew to.
// `report` may be null; when given it is filled on every return (a refused
// path reads as zero bytes, unchanged).
bool ReadFileChunks(const FsPath& path, size_t max_bytes, ChunkSource source,
                    const ChunkConsumer& consume, ReadReport* report);

// Reads at most `max_bytes` of `path` into *out (when non-null), which is
// emptied first. The result and what *out holds follow ReadFileChunks: on a
// limit exceeded, exactly the first `max_bytes` bytes; after a read error,
// what came before it.
bool ReadFileUpTo(const FsPath& path, std::string* out, size_t max_bytes);

// ReadFileUpTo without a limit.
bool ReadWholeFile(const FsPath& path, std::string* out);

// Replaces the file `path` with the `size` bytes at `data` and returns
// `size`, or -1 on failure. The bytes go to a new file in the same directory
// (mode 0666 less the file-creation mask), which is flushed to disk and then
// renamed over `path`; so on failure the previous file, if any, is left as it
// was and no temporary file remains. A symbolic link at `path` is replaced,
// its target left alone. An existing directory, or a file the caller may not
// write, at `path` is refused (-1) and left untouched, as is a negative size.
// A missing directory is not created. With size 0 the result is an empty file.
int32_t WriteWholeFile(const FsPath& path, const char* data, int32_t size);

}  // namespace files

#endif  // FILES_FILE_OPS_H_
