// Reading an open regular file (files/safe_open.h): a byte range of it
// (ReadRange) or the whole of it (ReadOpenFile), into a ReadSink, holes of a
// sparse file as runs of zeros that are never read, long runs from a
// mapping where allowed (files/mapped_read.h).
//
// Both use pread and mappings only, never the file offset, and share nothing
// between calls: several threads may read one OpenFile at once, and each
// thread may keep its own OpenFile objects and buffers. Nothing here logs.
#ifndef FILES_READ_RANGE_H_
#define FILES_READ_RANGE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "files/read_sink.h"
#include "files/safe_open.h"
#include "files/shared_mapping.h"

namespace files {

// What a read of a whole file saw of it besides its bytes.
struct ReadReport {
  // Bytes handed on (holes included); the file's length when the read
  // succeeded.
  uint64_t bytes_read = 0;
  // The file's size, modification time or change time differed between the
  // moment it was opened and the end of the read, so the bytes handed on
  // may mix old and new contents.
  bool changed_while_read = false;
};

// Reads the byte range [offset, offset + length) of `file`, handing it to
// `sink` in order. A file whose status at open shows fewer blocks than its
// size is asked for its holes (lseek SEEK_DATA and SEEK_HOLE, which move
// the descriptor's offset but nothing here reads it); those come to the
// sink as Zeros, unread. A file system that cannot tell holes has them read
// like data. Mapping is used as `source` allows (see ChunkSource) for data
// runs of 1 MiB or more that start on a page. `scratch`, when given, is the
// buffer for copies, grown once to at least kReadChunkBytes + 1 and reused;
// else one is made per call. Returns true when the whole range was handed
// on; *covered (when given) holds the bytes handed on either way. Returns
// false, the range handed on up to *covered, when
//   - a read fails (errno from pread);
//   - the file ends before the range does (ENODATA);
//   - the file was cut short under a mapping, or is at the end shorter than
//     what was handed on from a mapping or as holes (EIO): the last bytes
//     may be zeros for bytes that were lost.
bool ReadRange(const OpenFile& file, uint64_t offset, uint64_t length, ChunkSource source,
               ReadSink* sink, uint64_t* covered, std::vector<char>* scratch);

// As ReadRange, but the data runs that start on a page and lie inside
// `mapped`, a mapping of the whole of `file` that others may be reading at
// the same time (files/shared_mapping.h), are handed on in place from it
// whatever their length, and no window is mapped: the way for many threads
// to read their parts of one large file without copies. The rest is read
// by copies, as all of it is when `mapped` is empty. The results and errors
// are those of ReadRange; a file cut short under the mapping fails the
// read (EIO), as it does under a window. Threads reading one mapping at
// once must read ranges that share no page (files/mapped_read.h).
bool ReadRangeInPlace(const OpenFile& file, MappedFile mapped, uint64_t offset, uint64_t length,
                      ReadSink* sink, uint64_t* covered, std::vector<char>* scratch);

// Reads `file` from its start to its end into `sink`, holes as Zeros, in
// bounded time whatever happens to it meanwhile. The size at open tells
// where the end is:
//   - A file smaller than kReadChunkBytes costs one call: a read one byte
//     larger than its size, which returns it whole and, by coming up short,
//     shows its end; it is not asked for its status again
//     (changed_while_read stays false).
//   - A larger one is read to that size (holes skipped, mapped as `source`
//     allows), and a closing fstat that still shows that size stands for
//     the end.
//   - A file that grew meanwhile is read on to the size its status shows
//     then, the same way, holes skipped; after a few such rounds a file
//     still growing is taken as read up to where the last round ended.
//   - A file whose status shows no size that tells (0, as files of pseudo
//     file systems do, or less than it has been read) is read until the
//     reads show its end, with its status asked again every MiB.
// Returns true when the file was read to its end and held at most
// `max_bytes` bytes. Returns false with errno when
//   - a read fails (errno from pread or fstat);
//   - the file ends before the size it had at open, or lost bytes handed
//     on from a mapping or as holes (EIO): it was cut short while read, and
//     the last bytes handed on may be zeros for bytes it lost. Files of
//     kernel pseudo file systems, whose sizes tell nothing, are exempt;
//   - it holds more than `max_bytes` bytes (EFBIG): exactly the first
//     `max_bytes` have been handed on.
// `report`, when given, is filled on every return. Thread-safe as
// ReadRange; `scratch` as for ReadRange.
bool ReadOpenFile(const OpenFile& file, size_t max_bytes, ChunkSource source, ReadSink* sink,
                  ReadReport* report, std::vector<char>* scratch);

}  // namespace files

#endif  // FILES_READ_RANGE_H_
