// BuildPayload: one whole run. Prepares the output's directory, makes the
// root absolute (ResolveRoot), hashes every file below it (HashTree), its
// records going in path order to a draft of the manifest that nobody sees
// (ManifestDraft), and puts the manifest in place last, so that a
// manifest of an earlier run is itself listed, with its old content,
// before it is replaced. No more of the manifest's text is held than one
// buffer on its way to the disk.
#ifndef CLI_BUILD_PAYLOAD_H_
#define CLI_BUILD_PAYLOAD_H_

#include <cstddef>

#include "files/path.h"
#include "engine/hash_tree.h"

namespace payload {

// What a run found, for its closing summary.
struct RunTally {
  size_t files_recorded = 0;
  // Files that could not be read and directories that could not be listed.
  size_t unreadable_entries = 0;
};

// Returns true exactly when the manifest was written in full to
// `output_path`, or, when it is empty (-m -), to standard output, where
// nothing else is written. False, with nothing walked or written, when the output's
// parent directory cannot be created, and with nothing written when the
// root itself cannot be listed. Files that cannot be read are logged
// and left out; they do not change the result. `options` are handed to
// HashTree as they are. `tally`, when not null, is filled whenever the tree
// was walked.
bool BuildPayload(const files::FsPath& output_path, const files::FsPath& root,
                  const HashTreeOptions& options, RunTally* tally);

}  // namespace payload

#endif  // CLI_BUILD_PAYLOAD_H_
