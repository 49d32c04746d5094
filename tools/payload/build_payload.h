// BuildPayload: one whole run. Prepares the output's directory, makes the
// root absolute (ResolveRoot), hashes every file below it (HashTree) into a
// files list, and writes the manifest last, so that a manifest of an
// earlier run is itself listed, with its old content, before it is replaced.
#ifndef TOOLS_PAYLOAD_BUILD_PAYLOAD_H_
#define TOOLS_PAYLOAD_BUILD_PAYLOAD_H_

#include "files/path.h"

namespace payload {

class ProgressSink;

// Returns true exactly when the manifest was written in full to
// `output_path`. False, with nothing walked or written, when the output's
// parent directory cannot be created, and with nothing written when the
// root itself cannot be listed. Files that cannot be read are logged
// and left out; they do not change the result. `progress` may be null.
bool BuildPayload(const files::FsPath& output_path, const files::FsPath& root,
                  ProgressSink* progress);

}  // namespace payload

#endif  // TOOLS_PAYLOAD_BUILD_PAYLOAD_H_
