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

// Whether the manifest can be written at `manifest_path`, judged before
// the walk (files::MayWriteWholeFile) once its directory has been made,
// so that a long walk is not spent on a manifest that could never be
// written; nothing is made or changed. Otherwise logs, at ERROR, one line
// "Error writing <path> ; <why>", and returns false:
//   - "it is on a kernel or device file system, or a link into one, where
//     no manifest is written; -m - writes it to standard output"
//     (/dev/stdout, a link to /proc/self/fd/1, anything in /proc or /sys);
//   - "a device, a pipe or a socket stands there, or a link to one, and is
//     never replaced; -m - writes it to standard output";
//   - "a directory stands there";
//   - "cannot write in the directory <directory>: <reason>";
//   - "cannot replace it: <reason>" (a file the process may not write).
// The write at the end judges again, whatever changed meanwhile.
bool ManifestPlaceIsUsable(const files::FsPath& manifest_path);

}  // namespace payload

#endif  // CLI_MANIFEST_PATH_H_
