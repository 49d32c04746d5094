// Whole-file utilities over FsPath: the working directory, path resolution,
// directory creation with its ancestors, reading a file in bounded chunks
// or whole. Replacing a file whole is files/file_write.h's.
//
// Nothing here logs: every failure comes back through the result (false,
// the empty path, a null stream, -1) with errno as the failing call left it,
// and the caller decides what to say. System calls interrupted by a signal
// are repeated where a repeat is safe (open, fopen, read, write, fcntl
// F_SETFD, fsync).
//
// Reading a path opens it as files/safe_open.h does (never a pipe, a socket
// or a device, whatever was swapped in) and reads it as files/read_range.h
// does, so it never blocks and never runs forever.(Writing a whole file is files/file_write.h.)
#ifndef FILES_FILE_OPS_H_
#define FILES_FILE_OPS_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "files/path.h"
#include "files/read_range.h"
#include "files/read_sink.h"

namespace files {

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
// so a named pipe without a writer blocks here; a reader of files that
// others may have put in place uses ReadFileChunks instead.
FILE* OpenStdioStream(const FsPath& path, const char* mode);

// Receives each chunk of a file, in order: `size` bytes at `data`, with
// 0 < size <= kReadChunkBytes. The bytes are valid only during the call.
using ChunkConsumer = std::function<void(const char* data, size_t size)>;

// Reads `path` from its start to its end, handing each chunk to `consume`.
// Returns true when the whole file was read and it held at most `max_bytes`
// bytes. Returns false, having called nothing or handed on only part of the
// file, when
//   - the path has a parent reference (see FsPath::HasParentReference);
//     then no system call is made;
//   - it cannot be opened, or is not a regular file (pipes, sockets,
//     devices and directories are refused unopened; see OpenForReading);
//   - a read fails, or the file is cut short while it is read (it ends
//     before the size it had at open, or lost bytes a mapped window had
//     handed on): the chunks before it have been handed on, the last of
//     them possibly with zeros for the bytes that were lost, and errno is
//     EIO;
//   - the file holds more than `max_bytes` bytes (EFBIG): exactly the first
//     `max_bytes` have been handed on.
// Where the end is, and how a file that grows meanwhile is read on (in
// bounded time, the limit held against what it grew to), is as
// ReadOpenFile tells. Holes are handed on as zero bytes. Files of pseudo
// file systems are read (they often show a size of 0 and yet hold bytes).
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

}  // namespace files

#endif  // FILES_FILE_OPS_H_
