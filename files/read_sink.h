// What a read of a file hands on, and where the bytes it hands on may live:
// the interface between the readers of files/ (read_range.h, mapped_read.h,
// file_ops.h) and whoever consumes the contents (a hasher, a string).
#ifndef FILES_READ_SINK_H_
#define FILES_READ_SINK_H_

#include <cstddef>
#include <cstdint>

namespace files {

// The size of the read buffer: each run of bytes handed on holds at most
// this many bytes.
inline constexpr size_t kReadChunkBytes = 65536;

// Where the chunks handed to a consumer may live.
enum class ChunkSource {
  // In a buffer of the reader's, filled by pread(2).
  kCopiesOnly,
  // For a regular file of 1 MiB or more (and no more than the limit), in a
  // read-only mapping of the file itself, which spares a copy per byte, as
  // long as the guard of files/mapped_read.h is this process's SIGBUS
  // action (it is installed at the first such read). If the file is cut
  // short meanwhile, touching a byte that is gone faults; the guard puts
  // zero bytes in their place and lets the consumer run on, and the read
  // then fails. The consumer is never left mid-call, so it may do anything
  // a consumer of copies may, but for one thing: the bytes are guarded only
  // on the thread that reads. A byte touched on another thread after the
  // file lost it ends the process with SIGBUS, as it would without the
  // guard. When no mapping can be made the file is read with pread(2).
  // Either way the result is the same: a file cut short under the read
  // fails it (EIO).
  kMappingAllowed,
};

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

}  // namespace files

#endif  // FILES_READ_SINK_H_
