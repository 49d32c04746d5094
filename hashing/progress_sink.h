// ProgressSink: what a run tells about its progress while it hashes the
// tree. The terminal status line implements it; a run without a terminal
// passes none. Calls come from the one thread of the run, in this order:
// Begin once, then BytesRead and FileDone as files are read, then End.
#ifndef HASHING_PROGRESS_SINK_H_
#define HASHING_PROGRESS_SINK_H_

#include <cstddef>
#include <cstdint>

namespace payload {

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;

  // The walk is complete: `total_files` files will be read.
  virtual void Begin(size_t total_files) = 0;
  // `bytes` more bytes of the current file were read and hashed.
  virtual void BytesRead(uint64_t bytes) = 0;
  // One file of the set is finished, whether it could be read or not.
  virtual void FileDone() = 0;
  // Hashing is over; the sink leaves nothing of itself on the screen.
  virtual void End() = 0;
};

}  // namespace payload

#endif  // HASHING_PROGRESS_SINK_H_
