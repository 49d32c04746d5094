// An unnamed file for bytes that must be read back once more and that no
// other process is to see: a manifest on its way to standard output, which
// gets nothing unless it gets the whole text, or one read from standard
// input, to be read twice. It has no name at any moment, so a process that
// ends in any way leaves nothing behind. Nothing here logs.
#ifndef FILES_SPILL_FILE_H_
#define FILES_SPILL_FILE_H_

#include <cstdint>

namespace files {

// A new unnamed file open for reading and writing, close-on-exec: in /tmp
// (O_TMPFILE), or, where it cannot hold one, in memory (memfd_create). -1 with errno when
// none can be made.
int OpenSpillFile();

enum class SpillOutcome {
  kDone,
  kTooLong,      // `from` gave more than the bytes allowed
  kReadFailed,   // reading `from` failed (errno)
  kSpillFailed,  // no spill file could be made or written (errno)
};

// Reads `from` (a pipe, a terminal, a file: whatever it gives, to its end)
// into a new spill file, and on kDone sets *spill to its descriptor, the
// caller's to close, and *size to the bytes it holds. More than
// `max_bytes` is kTooLong, noticed before they are all written. Otherwise
// *spill is left alone and nothing remains of the spill file.
SpillOutcome SpillFrom(int from, uint64_t max_bytes, int* spill, uint64_t* size);

}  // namespace files

#endif  // FILES_SPILL_FILE_H_
