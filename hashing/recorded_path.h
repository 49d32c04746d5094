// The path a walked file is recorded under in a manifest, and whether it
// may be opened by that shorter path. Pure path work, but for the one look
// at the working directory of OpensBelowWorkingDir.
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
// the root, which OpensBelowWorkingDir may allow to open by.
struct RecordedPathAndTail {
  files::FsPath path;
  bool simple_tail = false;
};
RecordedPathAndTail RecordedPathWithTail(const files::FsPath& root, const files::FsPath& walked);

// Whether `root` is the working directory followed by "/.", as a run and a
// check make it. Files below it can then be opened by their recorded path
// when it is a simple tail: the same files, without the kernel looking up
// every component of the working directory again for each one.
bool OpensBelowWorkingDir(const files::FsPath& root);

}  // namespace payload

#endif  // HASHING_RECORDED_PATH_H_
