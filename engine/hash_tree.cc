// The walk and the hashing are one stream of work items on one pool of
// threads, and one ordered merge on the calling thread.
//
// Items: a directory (open it, check it is the one its parent listed,
// list and sort it, decide which subdirectories are entered), a range of
// a listed directory's entries (open and hash its files there and then,
// relative to the directory's descriptor), a piece of a large file, and a
// file large enough to be read whole by whichever thread is free.
// Each item writes only into outcomes that belong to it; the calling thread
// reads an outcome once its item has published it.
//
// Order: a directory's entries are sorted so that a depth-first walk
// gives full paths in byte order (walk/dir_listing.h); each directory's
// outcomes are therefore one contiguous run of the output, and the calling
// thread joins them depth-first. Every decision that depends on what came
// before in that order (which paths through links may enter a directory,
// walk/link_bound.h) is taken there, in that order; workers only guess
// ahead (up to the same bound, per directory, in whatever order they meet
// them) so that the common case is walked in parallel, and a guess the
// ordered decision refuses is dropped: no record or message comes from it
// or from anything below it (what was already listed below it is walked
// for nothing, and counted in the progress total). Decisions that
// depend on the path alone (a cycle, a path too long) are taken by the
// worker that lists the parent. So the output, the log lines and the
// report are the same for any number of threads and any listing order.
//
// Memory: a listed directory's entries and outcomes are held until the
// calling thread has passed them; workers list no further directory once
// kHeldEntriesBudget entries wait (kQuietHeldEntriesBudget without a
// status line or lanes to other processes), except the one the calling
// thread waits for, while ranges and pieces of directories already listed
// always go on. A subdirectory costs its entry alone until it is about to
// be listed. With one thread and no lanes to other processes the calling thread
// runs every item itself, in the order it needs them.
//
// Safety: every directory is opened through a files::DirChain that checks
// each directory it opens against the identity that the decision to enter
// it was made on (the parent listing's status, or the root as first
// opened), and a directory on a file system other than its parent's is
// asked whether that is a kernel pseudo file system on the descriptor that
// was opened. A directory that fails either is "Could not read", never
// descended into. Files are opened by files::OpenForReading relative to
// their directory's descriptor, which reads nothing but a regular file
// (and opens nothing else, but in a directory that only the running user
// or root can change).
#include "engine/hash_tree.h"

#include "engine/walk_engine.h"

namespace payload {

bool HashTree(const files::FsPath& root, const HashTreeOptions& options, const RecordFn& on_record,
              const UnreadableFn& on_unreadable) {
  walk_engine::Engine engine(root, options, on_record, on_unreadable);
  const bool listed = engine.Run();
  if (options.threads_started != nullptr) *options.threads_started = engine.threads_started();
  if (options.lane_threads_started != nullptr) {
    *options.lane_threads_started = engine.lane_threads_started();
  }
  if (options.peak_held_entries != nullptr) {
    *options.peak_held_entries = engine.peak_held_entries();
  }
  return listed;
}

}  // namespace payload
