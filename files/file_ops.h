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
// Reading never blocks, never runs forever and never opens anything but a
// regular file: an entry is first opened as a bare reference (O_PATH, which
// does not open the file itself), its type is read from that descriptor,
// and only a regular file is then opened for reading, through that very
// reference. So a named pipe, a socket or a device such as a copy of
// /dev/zero is refused unopened, also when it was swapped in after a walk
// saw a file there. A caller that already knows an entry's type from a
// walk asks MayOpenWalkedEntry first, so that such an entry costs no call.
//
// Reading an open file (OpenFile, ReadRange, ReadOpenFile) shares nothing
// between calls and no file offset: several threads may read one OpenFile
// at once, and each thread may keep its own OpenFile objects and buffers.
#ifndef FILES_FILE_OPS_H_
#define FILES_FILE_OPS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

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

// Receives the contents of a file, or of a byte range of it, in order: runs
// of bytes read, and runs of zeros that the file system keeps as holes of a
// sparse file, which are never read. Called on the thread that reads.
class ReadSink {
 public:
  virtual ~ReadSink() = default;
  // `size` bytes at `data`, 0 < size <= kReadChunkBytes, valid only during
  // the call (they may be a mapping of the file; see ChunkSource).
  virtual void Bytes(const char* data, size_t size) = 0;
  // `length` zero bytes, length > 0.
  virtual void Zeros(uint64_t length) = 0;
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
  friend bool OpenForReading(int, const char*, int, dev_t, OpenFile*);
  int fd_ = -1;
  struct stat status_ = {};
};

// How OpenForReading treats a file on a kernel pseudo file system
// (files/pseudo_fs.h).
enum : int {
  kPseudoFilesAllowed = 0,
  // Refuse it (ENODEV). The file system is asked only when the file's
  // device differs from `dir_device`, the device of a directory whose
  // file system is already known not to be one; kUnknownDevice asks always.
  kPseudoFilesRefused = 1,
};
inline constexpr dev_t kUnknownDevice = static_cast<dev_t>(-1);

// Opens `name` (a path relative to the directory open at `dir_fd`, or to
// the working directory with AT_FDCWD, or an absolute path; symbolic links
// followed) for reading, into *out. The calls: openat with O_PATH, fstat of
// that reference, the pseudo-file-system check when asked for and needed,
// the open for reading through the reference (/proc/thread-self/fd, which
// serves threads with a descriptor table of their own too), a close of
// the reference. Returns false with errno, *out closed, when
//   - it cannot be opened (errno from openat);
//   - it is not a regular file: EISDIR for a directory, ENXIO for a pipe,
//     a socket or a device, none of which is ever opened;
//   - `pseudo` refuses it: ENODEV;
//   - the reopen fails (EACCES for a file that may not be read, ...).
// Where /proc is not mounted the reopen falls back to opening `name` again
// and insists on finding the file the reference showed (same device and
// inode; else ESTALE); only there can a swap in between still open a device.
// Thread-safe.
bool OpenForReading(int dir_fd, const char* name, int pseudo, dev_t dir_device, OpenFile* out);

// Reads the byte range [offset, offset + length) of `file`, handing it to
// `sink` in order. Uses pread and mappings only, never the file offset, so
// any number of threads may read ranges of one OpenFile at once. A file
// whose status at open shows fewer blocks than its size is asked for its
// holes (lseek SEEK_DATA and SEEK_HOLE, which move the descriptor's offset
// but nothing here reads it); those come to the sink as Zeros, unread. A
// file system that cannot tell holes has them read like data. Mapping is
// used as `source` allows (see ChunkSource) for data runs of 1 MiB or more
// that start on a page. `scratch`, when given, is the buffer for copies,
// grown once to at least kReadChunkBytes + 1 and reused; else one is made
// per call. Returns true when the whole range was handed on; *covered
// (when given) holds the bytes handed on either way. Returns false, the
// range handed on up to *covered, when
//   - a read fails (errno from pread);
//   - the file ends before the range does (ENODATA);
//   - the file was cut short under a mapping, or is at the end shorter than
//     what was handed on as holes (EIO): the last bytes may be zeros for
//     bytes that were lost.
bool ReadRange(const OpenFile& file, uint64_t offset, uint64_t length, ChunkSource source,
               ReadSink* sink, uint64_t* covered, std::vector<char>* scratch);

// Reads `file` from its start to its end, as ReadFileChunks does (the same
// results, the same limit, the same report) but into a ReadSink, holes as
// Zeros. A file smaller than kReadChunkBytes at open costs one call: a
// read one byte larger than its size, which returns it whole and, by
// coming up short, shows its end; such a file is not asked for its status
// again (changed_while_read stays false). A file that answers otherwise
// (grown, shrunk) and every larger file is read in chunks and ends with
// fstat, which tells whether it changed while read; larger files take the
// mapped path as `source` allows and skip their holes. Like ReadRange it
// moves no file offset, so it is thread-safe. `scratch` as for ReadRange.
bool ReadOpenFile(const OpenFile& file, size_t max_bytes, ChunkSource source, ReadSink* sink,
                  ReadReport* report, std::vector<char>* scratch);

// Reads `path` from its start to its end, handing each chunk to `consume`.
// Returns true when the whole file was read and it held at most `max_bytes`
// bytes. Returns false, having called nothing or handed on only part of the
// file, when
//   - the path has a parent reference (see FsPath::HasParentReference);
//     then no system call is made;
//   - it cannot be opened, or is not a regular file (pipes, sockets,
//     devices and directories are refused unopened; see OpenForReading);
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
// Holes are handed on as zero bytes. Files of pseudo file systems are
// read (they often show a size of 0 and yet hold bytes). `report` may be
// null; when given it is filled on every return (a refused path reads as
// zero bytes, unchanged).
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
