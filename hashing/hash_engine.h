// The hashing engine: a set of files, in the order they are to be
// reported, becomes one outcome per file, handed back in that order on the
// calling thread, whatever number of threads did the work.
//
// The work is cut into units that do not depend on threads: a whole small
// file, or a piece of a large one, a byte range that starts at a multiple
// of kPieceBytes. A piece yields the digests of the subtrees it covers
// (one per 128 leaves, 512 KiB), which the calling thread joins into the
// file's root exactly where their bytes would have been hashed, so the
// root is the one a single streaming pass gives. A unit carries everything
// needed to do it (which file, which bytes), so units could as well be done
// by another process.
//
// The engine itself never opens a file: a UnitHasher, one per worker
// thread, does the reading. Workers share nothing but the queue of units
// and the slots their results land in, each slot written by one worker and
// read by the calling thread once the worker has published it.
#ifndef HASHING_HASH_ENGINE_H_
#define HASHING_HASH_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hashing/tree_hash.h"

namespace payload {

// Bytes under one level-1 node of the tree: 128 leaves.
inline constexpr uint64_t kSubtreeBytes = uint64_t{kBlockSize} * kTreeFanOut;
// The bytes of one piece of a large file: a multiple of kSubtreeBytes, big
// enough that the per-piece costs (an open, a status) vanish against the
// hashing, small enough that one large file spreads over every thread.
inline constexpr uint64_t kPieceBytes = 8 * kSubtreeBytes;

// One unit of work.
struct WorkUnit {
  size_t file = 0;      // The file's position in the set.
  bool whole = true;    // The whole file, as it is when read; else a piece:
  uint64_t offset = 0;  // its first byte (a multiple of kPieceBytes),
  uint64_t length = 0;  // and its length as planned.
  bool last = false;    // A piece that ends the file as planned.
};

// A digest of a subtree of a file: `level` 1 for a group of up to 128
// leaves, 0 for a single leaf (the lone last leaf of a file whose other
// leaves are in groups above it).
struct SubtreeDigest {
  uint8_t level = 0;
  unsigned char digest[kDigestLength] = {};
};

// What one unit yielded, and what the engine hands back for a file: the
// result of its one unit, or that of its pieces joined.
struct UnitResult {
  enum class Status {
    kHashed,      // Read to its end and hashed.
    kUnreadable,  // Could not be read; see `error`.
    kChanged,     // A piece found the file other than planned (size,
                  // identity, a short read): the file must be read again
                  // whole, as a single pass would.
  };
  Status status = Status::kUnreadable;
  int error = 0;                       // errno of a failed read, when known.
  std::string root;                    // Whole file: its 32-byte root.
  bool changed_while_read = false;     // Whole file: it changed during the read.
  std::vector<SubtreeDigest> digests;  // Piece: its subtrees, in order.
};

// Does units on one thread. Each worker thread gets its own, made on that
// thread, so an implementation may keep buffers and descriptors in it
// without locks.
class UnitHasher {
 public:
  virtual ~UnitHasher() = default;
  // Does `unit`. `bytes_read`, when given, is told of bytes as they are
  // hashed (from this thread; it must be cheap and thread-safe).
  virtual UnitResult Hash(const WorkUnit& unit, const std::function<void(uint64_t)>& bytes_read) = 0;
};

using UnitHasherFactory = std::function<std::unique_ptr<UnitHasher>()>;

// A file as the walk saw it, which decides how it is cut.
struct PlannedFile {
  uint64_t size = 0;       // 0 when unknown.
  uint64_t allocated = 0;  // Bytes the file system holds for it (st_blocks).
};

// Whether `file` is hashed in pieces: a file of more than two pieces that
// is not mostly holes. A sparse file is hashed whole, on one thread, where
// its holes cost a few digests each; in pieces every piece of a hole would
// cost an open.
bool SplitsIntoPieces(const PlannedFile& file);

// Joins the digests of a file's pieces, in order, into its root.
std::string JoinPieces(const std::vector<const UnitResult*>& pieces);

// Does every unit of `files` on `jobs` worker threads, each with a
// UnitHasher from `make_hasher`, and calls `on_file` for each file in
// order, on the calling thread, as soon as its units are done. `on_bytes`,
// when given, is called on the calling thread with the bytes hashed since
// its last call, about every tenth of a second while work goes on. Units
// are made as the workers take them and at most a bounded number of
// results wait to be handed back, so memory does not grow with the number
// or the size of the files. REQUIRES: jobs >= 1.
void HashFiles(const std::vector<PlannedFile>& files, unsigned jobs,
               const UnitHasherFactory& make_hasher,
               const std::function<void(uint64_t)>& on_bytes,
               const std::function<void(size_t file, UnitResult&& outcome)>& on_file);

}  // namespace payload

#endif  // HASHING_HASH_ENGINE_H_
