// ManifestPathFor: where the manifest a command line names is to be
// written or read, once the command has entered the directory it works in.
#ifndef CLI_MANIFEST_PATH_H_
#define CLI_MANIFEST_PATH_H_

#include "files/path.h"
#include "cli/options.h"

namespace payload {

// The manifest's path as it is to be opened once the working directory is
// `options.directory`: a relative -m is taken from the directory the
// command was started in, so it is made absolute before the directory
// changes. Empty when that directory cannot be told. The reads and writes
// of files refuse a path with a ".." component (the walk must never climb
// out of the tree), but one the user gave, "../out/tree.json", names a
// file plainly: its directory is resolved, when it exists, to a path
// without one.
files::FsPath ManifestPathFor(const Options& options);

}  // namespace payload

#endif  // CLI_MANIFEST_PATH_H_
