// ProgressSink: what a run or a check tells about its progress while it
// lists and hashes the tree. The terminal status line implements it; a run
// without a terminal passes none. Calls come from one thread, in this
// order: EntriesFound while the tree is listed, Begin once every directory
// known is listed, then BytesRead and FileDone as files are hashed, then
// End. Listing and hashing overlap, so the files done before Begin are
// told right after it; on one thread, a tree too large to be listed ahead
// whole has some bytes told before Begin.
#ifndef ENGINE_PROGRESS_SINK_H_
#define ENGINE_PROGRESS_SINK_H_

#include <cstddef>
#include <cstdint>

namespace payload {

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;

  // The walk has found `entries` entries so far. Called often (up to once
  // per entry): a sink that draws limits its own rate.
  virtual void EntriesFound(uint64_t entries) = 0;
  // The walk is complete: `total_files` files will be read, holding
  // `total_bytes` bytes by the sizes the walk saw (a file may change).
  virtual void Begin(size_t total_files, uint64_t total_bytes) = 0;
  // `bytes` more bytes of the files being hashed were read and hashed.
  virtual void BytesRead(uint64_t bytes) = 0;
  // One file of the set is finished: `hashed` when it was read and
  // recorded, false when it could not be read.
  virtual void FileDone(bool hashed) = 0;
  // Hashing is over; the sink leaves nothing of itself on the screen.
  virtual void End() = 0;
};

}  // namespace payload

#endif  // ENGINE_PROGRESS_SINK_H_
