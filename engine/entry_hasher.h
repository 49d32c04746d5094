// EntryHasher: the item code that the walking Engine (walk_engine.h) and
// the server of another process's batches (remote_server.cc) share:
// reaching a listed directory through a thread's chain of descriptors,
// opening a listed file in it, reading the file whole or one piece of it,
// and making its record's text where it was hashed.
#ifndef ENGINE_ENTRY_HASHER_H_
#define ENGINE_ENTRY_HASHER_H_

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/hash_tree.h"
#include "engine/work_items.h"
#include "files/dir_chain.h"
#include "files/path.h"
#include "files/safe_open.h"
#include "hashing/file_pieces.h"
#include "walk/path_scope.h"

namespace payload {
namespace walk_engine {

class EntryHasher {
 protected:
  // `jobs`: the threads that read at once in this process, which decides
  // how files are read. `encoder`: null when records are not made where
  // files are hashed.
  EntryHasher(const files::FsPath& root, unsigned jobs, RecordEncoder encoder)
      : root_(root),
        root_base_(root.WithoutTrailingSeparators()),
        jobs_(jobs < 1 ? 1 : jobs),
        encoder_(encoder) {}
  ~EntryHasher() = default;
  EntryHasher(const EntryHasher&) = delete;
  EntryHasher& operator=(const EntryHasher&) = delete;

  // How the files of a context made for this process are read.
  files::ChunkSource ChunkSourceForJobs() const;

  // The descriptor of `node`'s directory in `context`'s chain, every
  // directory opened on the way checked; -1 with errno.
  int ReachDirectory(WorkerContext* context, const DirNode& node);
  // Opens the file `entry` of `segment` in its directory `dir_fd`; false,
  // without a call, for what a listing shows is not to be read (a pipe, a
  // socket, a device, a name that could climb out), or when it could not
  // be opened.
  bool OpenListedFile(WorkerContext* context, const Segment& segment, size_t entry, int dir_fd,
                      files::OpenFile* open);
  // Opens the file `entry` of `segment` again, as its range opened it.
  bool OpenAgain(WorkerContext* context, const Segment& segment, size_t entry,
                 files::OpenFile* open);
  // Reads `open`, the file `entry` of `segment`, whole into its outcome,
  // and makes its record's text there when there is an encoder.
  void ReadAndEncode(WorkerContext* context, const files::OpenFile& open, Segment& segment,
                     size_t entry);
  // As ReadAndEncode, but a small file's root may be left owed in
  // `context`'s batch, beside those of other files of `segment`, until
  // FlushBatch: its outcome is then whole but for the root and the record.
  void ReadIntoBatch(WorkerContext* context, const files::OpenFile& open, Segment& segment,
                     size_t entry);
  // Hashes the files `context`'s batch holds, all of `segment`, and makes
  // their outcomes whole.
  void FlushBatch(WorkerContext* context, Segment& segment);
  // Reads the file `entry` of `segment` whole, as it is now, into its outcome.
  void ReadWholeAgain(WorkerContext* context, Segment& segment, size_t entry);
  // Has the encoder make the record's text of a hashed file, there.
  void Encode(Segment& segment, size_t entry);
  // The digests of one piece of `join`'s file into *digests, its bytes
  // hashed added to *bytes; false when the file is not the one planned or
  // could not be read. Reads in place from the join's mapping where it
  // allows (making it if this piece is the first).
  bool HashPieceDigests(WorkerContext* context, FileJoin& join, size_t piece,
                        std::vector<SubtreeDigest>* digests, uint64_t* bytes);

  // The descriptor of `node`'s directory to list it on; -1 with errno
  // when it cannot be reached, or ENODEV when it lies on a kernel's pseudo
  // file system (a listing there could be endless or change as it is read).
  int OpenDirectoryToList(WorkerContext* context, const DirNode& node);
  // Lists the directory open at `fd` into `segment`'s entries, sorted, with
  // what `excludes` and `scope` (each may be null) leave out taken out;
  // with `sizes`, the size of every regular file is read too. Sets the
  // segment's broken_off when the listing broke off.
  void ListDirectoryInto(WorkerContext* context, Segment& segment, int fd,
                         const walk::ExcludeRules* excludes, const walk::PathScope* scope,
                         bool sizes);
  // What the walk makes of the subdirectory `entry` of `segment`, listed
  // on `way` (the directories from the root to the segment's): kNothing
  // for a cycle, kOtherFileSystem, kUnlisted for a path too long to open,
  // or kDirectory or kThroughLink with its node in *child (none is made
  // when `child` is null).
  // The node of `segment`'s subdirectory `entry`, as its listing saw it.
  static DirNodeRef ChildNode(const Segment& segment, size_t entry);
  Outcome::Kind JudgeSubdirectory(const files::DirChain& way, const Segment& segment,
                                  size_t entry, bool one_file_system, DirNodeRef* child) const;

  // Whether a file of `status` is large enough to be handed on, whole or
  // in pieces, to whichever executor is free.
  static bool IsHandedOnBySize(const struct stat& status) {
    return static_cast<uint64_t>(status.st_size) >= kHandedOnBytes;
  }

  const files::FsPath root_;
  const files::FsPath root_base_;
  const unsigned jobs_;
  const RecordEncoder encoder_;
  // As the root was first opened; set before any item runs.
  files::DirId root_id_;
  std::atomic<uint64_t> bytes_hashed_{0};

 private:
  void ReadWhole(WorkerContext* context, const files::OpenFile& open, Outcome* outcome);
};

}  // namespace walk_engine
}  // namespace payload

#endif  // ENGINE_ENTRY_HASHER_H_
