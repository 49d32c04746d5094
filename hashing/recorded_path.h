// The path a walked file is recorded under in a manifest, and whether that
// is simply the tail of its walked path. Pure path work.
#ifndef HASHING_RECORDED_PATH_H_
#define HASHING_RECORDED_PATH_H_

#include "files/path.h"

namespace payload {

// The path recorded for `walked`, a path the walk of `root` yielded: its
// components below the root joined by "/". When the root is "." (the
// working directory could not be determined) the walk yields paths without
// any prefix, which are already relative, so they are taken as they are.
files::FsPath RecordedPath(const files::FsPath& root, const files::FsPath& walked);

// RecordedPath, and whether it is simply the walked path's text after
// "<root>/": such a file is the same file under its recorded path from
// the root, so it may be opened relative to the root's directories.
struct RecordedPathAndTail {
  files::FsPath path;
  bool simple_tail = false;
};
RecordedPathAndTail RecordedPathWithTail(const files::FsPath& root, const files::FsPath& walked);

}  // namespace payload

#endif  // HASHING_RECORDED_PATH_H_
