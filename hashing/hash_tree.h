// HashTree: the walk-and-hash core shared by a run, which records what it
// yields in a new manifest, and a check, which compares it with an old one.
// Both therefore see exactly the same files, in the same order, with the
// same refusals and the same messages for what cannot be read.
#ifndef HASHING_HASH_TREE_H_
#define HASHING_HASH_TREE_H_

#include <functional>
#include <string>

#include "files/path.h"
#include "hashing/recorded_path.h"

namespace payload {

class ProgressSink;

// Receives one file that was read and hashed: its path relative to the
// walked root (components joined by "/") and its 32-byte tree-hash root.
using RecordFn =
    std::function<void(const files::FsPath& relative_path, const std::string& root)>;

// Receives one entry of the walk that could not be hashed: a file that
// could not be read (or is a pipe, a socket, a device, a refused name) or
// a directory that could not be listed (`directory`), by its path relative
// to the root. It has been logged already.
using UnreadableFn = std::function<void(const files::FsPath& relative_path, bool directory)>;

// How HashTree works; the results never depend on it.
struct HashTreeOptions {
  // Threads that read and hash; 1 does everything on the calling thread.
  unsigned jobs = 1;
  // Told of the progress; may be null.
  ProgressSink* progress = nullptr;
};

// Walks every file below `root` (made absolute by the caller), collects
// them in byte order of their paths before reading any, then hashes each
// one and hands it to `on_record` in that order. What cannot be read or
// listed is logged at ERROR ("Could not read ...") and handed to
// `on_unreadable` when given: directories that could not be listed first,
// as the walk found them, then unreadable files in path order among the
// records. The other warnings of a run are logged here as well, always
// in that order, from the calling thread. Returns false when the root itself could not be
// listed (nothing below it was seen, so an empty result says nothing about
// the tree); true otherwise.
bool HashTree(const files::FsPath& root, const HashTreeOptions& options,
              const RecordFn& on_record, const UnreadableFn& on_unreadable = UnreadableFn());


}  // namespace payload

#endif  // HASHING_HASH_TREE_H_
