// HashTree: the walk-and-hash core shared by a run, which records what it
// yields in a new manifest, and a check, which compares it with an old one.
// Both therefore see exactly the same files, in the same order, with the
// same refusals and the same messages for what cannot be read.
#ifndef HASHING_HASH_TREE_H_
#define HASHING_HASH_TREE_H_

#include <functional>
#include <string>

#include "files/path.h"

namespace payload {

class ProgressSink;

// Receives one file that was read and hashed: its path relative to the
// walked root (components joined by "/") and its 32-byte tree-hash root.
using RecordFn =
    std::function<void(const files::FsPath& relative_path, const std::string& root)>;

// Walks every file below `root` (made absolute by the caller), collects
// them in byte order of their paths before reading any, then hashes each
// one and hands it to `on_record` in that order. What cannot be read or
// listed is logged at ERROR ("Could not read ...") and left out; the other
// warnings of a run are logged here as well. `progress` may be null.
void HashTree(const files::FsPath& root, ProgressSink* progress,
              const RecordFn& on_record);

// The path recorded for `walked`, a path the walk of `root` yielded: its
// components below the root joined by "/". When the root is "." (the
// working directory could not be determined) the walk yields paths without
// any prefix, which are already relative, so they are taken as they are.
files::FsPath RecordedPath(const files::FsPath& root, const files::FsPath& walked);

}  // namespace payload

#endif  // HASHING_HASH_TREE_H_
