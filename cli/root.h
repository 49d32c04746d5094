// ResolveRoot: the one rule by which both a run and a check turn the
// directory they were started in into the root handed to the walk. Only
// the working directory is asked; nothing is normalised or read.
#ifndef CLI_ROOT_H_
#define CLI_ROOT_H_

#include "files/path.h"

namespace payload {

// The root made absolute: the working directory joined with `root` without
// normalising ("/srv/data" and "." give "/srv/data/."). `root` itself when
// it is already absolute or the working directory cannot be determined;
// the resolved form of `root` when the working directory comes back empty.
files::FsPath ResolveRoot(const files::FsPath& root);

}  // namespace payload

#endif  // CLI_ROOT_H_
